// The message channel WebKitGTK gives our pages; only the injected page script uses it.
interface Window {
  webkit: { messageHandlers: { stemcard: { postMessage(message: string): Promise<unknown> } } };
}
