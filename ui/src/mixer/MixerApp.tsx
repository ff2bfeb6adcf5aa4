// The preview mixer's page: a transport bar over one row per track of the mixer folder.
// Mute and solo reach the engine only as the gains this page sends.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../lib/ipc";
import { errorText } from "../lib/errorText";
import { MixerTrackRow } from "./MixerTrackRow";
import {
  gainFor,
  PEAK_BINS,
  PEAK_CHUNK,
  POLL_GRACE_MS,
  POLL_JUMP_TOLERANCE_S,
  rowFromTrack,
  SAVE_DELAY_MS,
  SCRUB_TICK_MS,
  settingsOf,
  type MixerTrackInfo,
  type StoredTrackSettings,
  type TrackRow,
} from "./model";
import { TransportBar } from "./TransportBar";

export function MixerApp() {
  const [rows, setRows] = useState<TrackRow[]>([]);
  const [duration, setDuration] = useState(0);
  const [cursorPos, setCursorPos] = useState(0);
  const [isPlaying, setIsPlaying] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);

  // Handlers read the latest values from these; the state above only redraws.
  const rowsRef = useRef<TrackRow[]>([]);
  const cursorRef = useRef(0);
  const playingRef = useRef(false);
  const durationRef = useRef(0);
  const mappingIdRef = useRef<string | null>(null);
  const playStartedRef = useRef(0);
  const saveTimerRef = useRef<ReturnType<typeof setTimeout> | null>(null);
  const scrubTimerRef = useRef<ReturnType<typeof setInterval> | null>(null);
  const frameRef = useRef<number | null>(null);
  const pollGenRef = useRef(0);
  const closedRef = useRef(false);

  const updateRows = useCallback((change: (rows: TrackRow[]) => TrackRow[]) => {
    rowsRef.current = change(rowsRef.current);
    setRows(rowsRef.current);
  }, []);
  const setCursor = useCallback((t: number) => {
    cursorRef.current = t;
    setCursorPos(t);
  }, []);
  const setPlaying = useCallback((p: boolean) => {
    playingRef.current = p;
    setIsPlaying(p);
  }, []);

  const sendAllGains = useCallback(() => {
    rowsRef.current.forEach((_, i) => void invoke("mixer_set_volume", { trackIdx: i, gain: gainFor(rowsRef.current, i) }));
  }, []);

  const stopPolling = useCallback(() => {
    pollGenRef.current += 1;
    if (frameRef.current !== null) cancelAnimationFrame(frameRef.current);
    frameRef.current = null;
  }, []);

  const startPolling = useCallback(() => {
    stopPolling();
    const gen = pollGenRef.current;
    const tick = async () => {
      frameRef.current = null;
      if (gen !== pollGenRef.current || !playingRef.current) return;
      try {
        const t = await invoke<number>("mixer_get_time");
        if (gen !== pollGenRef.current) return;
        if (typeof t === "number") {
          const sincePlay = Date.now() - playStartedRef.current;
          // Right after a play the engine may still report the old position.
          const stale = sincePlay >= POLL_GRACE_MS && t < cursorRef.current - POLL_JUMP_TOLERANCE_S;
          if (!stale) setCursor(t);
          const d = durationRef.current;
          if (t >= d && d > 0) {
            void invoke("mixer_pause");
            setPlaying(false);
            setCursor(d);
            stopPolling();
            return;
          }
        }
      } catch {
        // This frame keeps the old position.
      }
      if (gen === pollGenRef.current && playingRef.current) frameRef.current = requestAnimationFrame(() => void tick());
    };
    frameRef.current = requestAnimationFrame(() => void tick());
  }, [setCursor, setPlaying, stopPolling]);

  const playFrom = useCallback(
    async (t: number) => {
      sendAllGains();
      await invoke("mixer_seek", { seconds: t });
      await invoke("mixer_play");
      playStartedRef.current = Date.now();
      setPlaying(true);
      startPolling();
    },
    [sendAllGains, setPlaying, startPolling],
  );

  const pause = useCallback(async () => {
    await invoke("mixer_pause");
    setPlaying(false);
    stopPolling();
  }, [setPlaying, stopPolling]);

  const playPause = useCallback(() => {
    void (playingRef.current ? pause() : playFrom(cursorRef.current));
  }, [pause, playFrom]);

  const stop = useCallback(async () => {
    stopPolling();
    await invoke("mixer_stop");
    setPlaying(false);
    setCursor(0);
  }, [setCursor, setPlaying, stopPolling]);

  const returnToZero = useCallback(async () => {
    const wasPlaying = playingRef.current;
    stopPolling();
    await invoke("mixer_stop");
    setCursor(0);
    if (wasPlaying) await playFrom(0);
    else setPlaying(false);
  }, [playFrom, setCursor, setPlaying, stopPolling]);

  const seek = useCallback(
    (t: number) => {
      setCursor(t);
      if (playingRef.current) void playFrom(t);
      else void invoke("mixer_seek", { seconds: t });
    },
    [playFrom, setCursor],
  );

  const scheduleSave = useCallback(() => {
    if (saveTimerRef.current !== null) clearTimeout(saveTimerRef.current);
    saveTimerRef.current = setTimeout(() => {
      saveTimerRef.current = null;
      const mappingId = mappingIdRef.current;
      if (!mappingId) return;
      invoke("save_mixer_settings", { mappingId, settings: settingsOf(rowsRef.current) }).catch(() => {});
    }, SAVE_DELAY_MS);
  }, []);

  // Opening: tracks, stored settings, gains to the engine, then the peaks track by track.
  useEffect(() => {
    closedRef.current = false;
    const closed = () => closedRef.current;
    void (async () => {
      let tracks: MixerTrackInfo[];
      let mappingId: string | null;
      try {
        [tracks, mappingId] = await Promise.all([
          invoke<MixerTrackInfo[]>("get_mixer_tracks"),
          invoke<string | null>("get_mixer_mapping_id"),
        ]);
      } catch (e) {
        if (!closed()) setLoadError(errorText(e));
        return;
      }
      if (closed()) return;
      mappingIdRef.current = mappingId ?? null;
      let settings: Record<string, StoredTrackSettings> = {};
      if (mappingId) {
        try {
          settings = (await invoke<Record<string, StoredTrackSettings>>("get_mixer_settings", { mappingId })) ?? {};
        } catch {
          settings = {};
        }
        if (closed()) return;
      }
      const d = tracks.reduce((m, t) => Math.max(m, t.duration_seconds), 0);
      durationRef.current = d;
      setDuration(d);
      updateRows(() =>
        tracks.map((t) => rowFromTrack(t, Object.prototype.hasOwnProperty.call(settings, t.name) ? settings[t.name] : undefined)),
      );
      rowsRef.current.forEach((r, i) => {
        void invoke("mixer_set_volume", { trackIdx: i, gain: gainFor(rowsRef.current, i) });
        void invoke("mixer_set_pan", { trackIdx: i, pan: r.pan });
      });

      const setPeaks = (i: number, peaks: number[], loading: boolean) =>
        updateRows((rs) => rs.map((r, j) => (j === i ? { ...r, peaks, peaksLoading: loading } : r)));
      for (let i = 0; i < tracks.length; i++) {
        const filePath = tracks[i].file_path;
        let peaks: number[] = [];
        try {
          const cached = await invoke<number[]>("try_load_cached_peaks", { filePath, numBins: PEAK_BINS });
          if (closed()) return;
          if (Array.isArray(cached) && cached.length === PEAK_BINS) {
            setPeaks(i, cached, false);
            continue;
          }
          peaks = new Array<number>(PEAK_BINS).fill(0);
          for (let from = 0; from < PEAK_BINS; from += PEAK_CHUNK) {
            const part = await invoke<number[]>("compute_peaks_range", {
              filePath,
              totalBins: PEAK_BINS,
              fromBin: from,
              toBin: Math.min(from + PEAK_CHUNK, PEAK_BINS),
            });
            if (closed()) return;
            peaks = peaks.slice();
            part.forEach((v, k) => {
              if (from + k < PEAK_BINS) peaks[from + k] = v;
            });
            setPeaks(i, peaks, true);
          }
          setPeaks(i, peaks, false);
          invoke("save_peaks_cache", { filePath, peaks }).catch(() => {});
        } catch {
          if (closed()) return;
          // Keep what was drawn and go on with the next track.
          updateRows((rs) => rs.map((r, j) => (j === i ? { ...r, peaksLoading: false } : r)));
        }
      }
    })();
    return () => {
      closedRef.current = true;
      stopPolling();
      if (saveTimerRef.current !== null) clearTimeout(saveTimerRef.current);
      saveTimerRef.current = null;
      if (scrubTimerRef.current !== null) clearInterval(scrubTimerRef.current);
      scrubTimerRef.current = null;
    };
  }, [stopPolling, updateRows]);

  // Keys from the whole window, except while typing in a field.
  useEffect(() => {
    const typing = () => {
      const el = document.activeElement;
      return el instanceof HTMLInputElement || el instanceof HTMLSelectElement || el instanceof HTMLTextAreaElement;
    };
    const down = (e: KeyboardEvent) => {
      if (typing()) return;
      if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
        e.preventDefault();
        if (scrubTimerRef.current !== null) return;
        const step = (e.key === "ArrowRight" ? 1 : -1) * (e.shiftKey ? 4 : 2) * (SCRUB_TICK_MS / 1000);
        void invoke("mixer_pause");
        setPlaying(false);
        stopPolling();
        scrubTimerRef.current = setInterval(() => {
          setCursor(Math.min(durationRef.current, Math.max(0, cursorRef.current + step)));
        }, SCRUB_TICK_MS);
      } else if (e.key === " " || e.code === "Space") {
        e.preventDefault();
        playPause();
      } else if (e.key === "s" || e.key === "S") {
        e.preventDefault();
        void stop();
      } else if (e.key === "z" || e.key === "Z") {
        e.preventDefault();
        void returnToZero();
      }
    };
    const up = (e: KeyboardEvent) => {
      if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
      if (typing()) return;
      e.preventDefault();
      if (scrubTimerRef.current === null) return;
      clearInterval(scrubTimerRef.current);
      scrubTimerRef.current = null;
      void invoke("mixer_seek", { seconds: cursorRef.current });
    };
    window.addEventListener("keydown", down);
    window.addEventListener("keyup", up);
    return () => {
      window.removeEventListener("keydown", down);
      window.removeEventListener("keyup", up);
    };
  }, [playPause, returnToZero, setCursor, setPlaying, stop, stopPolling]);

  const onVolume = (i: number, db: number) => {
    updateRows((rs) => rs.map((r, j) => (j === i ? { ...r, volumeDb: db } : r)));
    void invoke("mixer_set_volume", { trackIdx: i, gain: gainFor(rowsRef.current, i) });
    scheduleSave();
  };
  const onPan = (i: number, pan: number) => {
    void invoke("mixer_set_pan", { trackIdx: i, pan });
    updateRows((rs) => rs.map((r, j) => (j === i ? { ...r, pan } : r)));
    scheduleSave();
  };
  const toggle = (i: number, key: "muted" | "soloed") => {
    updateRows((rs) => rs.map((r, j) => (j === i ? { ...r, [key]: !r[key] } : r)));
    scheduleSave();
    sendAllGains();
  };

  return (
    <div className="flex h-screen flex-col text-[var(--text-primary)]" style={{ background: "#0d0d0d" }}>
      <TransportBar
        isPlaying={isPlaying}
        cursorPos={cursorPos}
        onReturnToZero={() => void returnToZero()}
        onPlayPause={playPause}
        onStop={() => void stop()}
      />
      {loadError !== null && (
        <div role="alert" className="px-4 py-2 text-sm text-[var(--danger)]">
          {loadError}
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto">
        {rows.length === 0 && loadError === null && (
          <div className="p-4 text-sm text-[var(--text-secondary)]">Loading tracks…</div>
        )}
        {rows.map((row, i) => (
          <MixerTrackRow
            key={i}
            row={row}
            cursorPos={cursorPos}
            duration={duration}
            onVolume={(db) => onVolume(i, db)}
            onPan={(p) => onPan(i, p)}
            onToggleMute={() => toggle(i, "muted")}
            onToggleSolo={() => toggle(i, "soloed")}
            onSeek={seek}
          />
        ))}
      </div>
    </div>
  );
}
