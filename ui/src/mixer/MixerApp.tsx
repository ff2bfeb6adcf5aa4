// The preview mixer's page. This platform refuses the mixer window, so the page
// only says so when it is opened directly.
export function MixerApp() {
  return (
    <div className="flex h-screen items-center justify-center p-5 text-sm text-[var(--text-secondary)]">
      The preview mixer is not available on this system.
    </div>
  );
}
