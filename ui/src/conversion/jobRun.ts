// The run bookkeeping both conversion views share: a start flow spans several answers and
// goes on only while its view is shown and no reset happened since it began.
import { useEffect, useRef } from "react";
import type { SetJobState } from "../app/viewProps";
import { errorText } from "../lib/errorText";
import { invoke, listen } from "../lib/ipc";
import { useLatest } from "../lib/useLatest";
import { failedJob } from "./forwardJob";
import { idleJob, releaseSubscription, updateJob, type ViewJob } from "./jobState";

export function ignore() {}

const TICK_MS = 200;

/** One run's guard: `current()` is false once the view closed or a reset began another run. */
export interface RunGuard {
  current: () => boolean;
  /** Updates the job record while the run is current. */
  set: (fn: (job: ViewJob) => ViewJob) => void;
}

export function useJobRun(job: ViewJob, setJob: SetJobState) {
  const runRef = useRef(0);
  const mountedRef = useRef(true);
  const jobRef = useLatest(job);
  useEffect(() => {
    mountedRef.current = true;
    return () => {
      mountedRef.current = false;
    };
  }, []);

  const begin = (): RunGuard => {
    const run = ++runRef.current;
    const current = () => mountedRef.current && runRef.current === run;
    return {
      current,
      set: (fn) => {
        if (current()) updateJob(setJob, fn);
      },
    };
  };

  const reset = () => {
    runRef.current += 1;
    releaseSubscription(jobRef.current);
    setJob(idleJob());
  };

  return { begin, reset };
}

/** Applies `tick` to the running job every 200 ms (the clock; the forward bar's easing). */
export function useRunningTick(running: boolean, setJob: SetJobState, tick: (job: ViewJob) => ViewJob) {
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => {
      updateJob(setJob, (j) => (j.status === "running" ? tick(j) : j));
    }, TICK_MS);
    return () => clearInterval(timer);
  }, [running, setJob, tick]);
}

/**
 * Subscribes to the job's events, then starts it with the ffmpeg the program finds.
 * A failure ends the run with its text on the status line and as the log's last line,
 * as a failure the job reports does.
 */
export async function subscribeAndStart(
  guard: RunGuard,
  setJob: SetJobState,
  event: string,
  apply: (job: ViewJob, payload: unknown) => ViewJob,
  startCommand: string,
  params: (ffmpegPath: string) => Record<string, unknown>,
): Promise<void> {
  const { current, set } = guard;
  let unsubscribe: () => void;
  try {
    unsubscribe = await listen(event, (payload) => {
      updateJob(setJob, (j) => apply(j, payload));
    });
  } catch (e) {
    set((j) => failedJob(j, errorText(e)));
    return;
  }
  if (!current()) {
    unsubscribe();
    return;
  }
  set((j) => ({ ...j, unsubscribe }));

  try {
    const ffmpegPath = await invoke<string>("get_ffmpeg_path");
    if (!current()) return;
    await invoke(startCommand, { params: params(ffmpegPath) });
  } catch (e) {
    if (!current()) return;
    unsubscribe();
    set((j) => ({ ...failedJob(j, errorText(e)), unsubscribe: null }));
  }
}
