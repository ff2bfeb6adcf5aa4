// The views keep a few fields of their own in the job record that the frame
// holds; the frame only reads the common ones and resets the whole record.
import type { JobState, SetJobState } from "../app/viewProps";
import { IDLE_JOB } from "../app/viewProps";

export interface ViewJob extends JobState {
  /** The last percentage the job reported (the forward bar eases towards it). */
  targetProgress?: number;
  /** "1.20 of 4.00 GB" while the job reports byte counts. */
  byteLine?: string | null;
  /** Date.now() when the run started; null when no run is under way. */
  startedAt?: number | null;
}

export function viewJob(job: JobState): ViewJob {
  return job as ViewJob;
}

/** Functional update of the frame's job record with the view's own fields. */
export function updateJob(setJob: SetJobState, fn: (job: ViewJob) => ViewJob): void {
  setJob((prev) => fn(prev as ViewJob) as JobState);
}

export function idleJob(): ViewJob {
  return { ...IDLE_JOB, logLines: [], targetProgress: 0, byteLine: null, startedAt: null };
}

/** Ends a run's event subscription; a failing release changes nothing. */
export function releaseSubscription(job: JobState): void {
  try {
    job.unsubscribe?.();
  } catch {
    // already gone
  }
}
