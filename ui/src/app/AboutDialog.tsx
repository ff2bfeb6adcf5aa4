import { Modal } from "../components/Modal";
import { APP_VERSION } from "../lib/version";

export function AboutDialog({ onClose }: { onClose: () => void }) {
  return (
    <Modal title="About Stemcard" width="max-w-md" onClose={onClose}>
      <div className="text-sm leading-relaxed text-[var(--text-secondary)] space-y-3">
        <p>
          Stemcard turns the multichannel WAV takes that a console&apos;s SD recording card writes into one mono WAV
          file per named track, ready for your multitrack editor.
        </p>
        <p>It also works the other way round: it builds an X-LIVE SD card session from your named audio files.</p>
        <p>Version {APP_VERSION}</p>
      </div>
    </Modal>
  );
}
