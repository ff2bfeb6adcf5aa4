import { Button } from "../components/Button";
import { Modal } from "../components/Modal";
import { aboutGb } from "./forwardJob";

export interface DirectConversionDialogProps {
  /** Size of the temporary copy that does not fit. */
  bytes: number;
  onCancel: () => void;
  onConfirm: () => void;
}

/** Asks before a conversion reads a slow card directly. Any dismissal is a cancel. */
export function DirectConversionDialog({ bytes, onCancel, onConfirm }: DirectConversionDialogProps) {
  return (
    <Modal title="Not enough space for a fast conversion" onClose={onCancel} width="max-w-md">
      <div className="space-y-3 text-sm text-[var(--text-secondary)]">
        <p>
          Stemcard normally makes a temporary copy of your SD card to convert faster, but there isn’t enough free
          space for it (about {aboutGb(bytes)}) on this computer or on your destination drive.
        </p>
        <p>
          You can convert directly from the SD card instead. Your files will be exactly the same, but converting will
          take longer.
        </p>
      </div>
      <div className="flex justify-end gap-2 mt-5">
        <Button variant="secondary" onClick={onCancel}>
          Cancel
        </Button>
        <Button variant="primary" onClick={onConfirm}>
          Convert from SD Card
        </Button>
      </div>
    </Modal>
  );
}
