import { invoke } from "./ipc";

/**
 * Asks the question in the shell's native OK/Cancel dialog. Resolves true only for OK,
 * so a caller cannot mistake the pending answer itself for a yes.
 */
export async function confirmDialog(message: string): Promise<boolean> {
  return (await invoke("plugin:dialog|message", { message, buttons: "OkCancel" })) === true;
}
