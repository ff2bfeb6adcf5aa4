// The troubleshoot window's page; its tools are added with the troubleshooting feature.
export function TroubleshootApp() {
  return (
    <div className="flex h-screen flex-col gap-3 p-5">
      <h1 className="text-lg font-semibold text-[var(--text-primary)]">Troubleshoot</h1>
    </div>
  );
}
