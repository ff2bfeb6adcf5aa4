// What the frame hands each conversion view, read from the app's store.
import { useAppActions, useAppState } from "./appStore";
import type { ForwardViewProps, ReverseViewProps } from "./viewProps";

function useMappingProps() {
  const { mappings, selectedMappingId } = useAppState();
  const { changeMappings } = useAppActions();
  return { mappings, selectedMappingId, onMappingsChange: changeMappings };
}

export function useForwardViewProps(): ForwardViewProps {
  const s = useAppState();
  const a = useAppActions();
  return {
    ...useMappingProps(),
    inputDir: s.inputDir,
    outputDir: s.outputDir,
    onInputDirChange: a.setInputDir,
    onOutputDirChange: a.setOutputDir,
    mixerSupported: s.mixerSupported,
    outputWavCount: s.outputWavCount,
    job: s.jobs.forward,
    setJob: a.setJob.forward,
    previousJobStopping: s.stopping.forward,
  };
}

export function useReverseViewProps(): ReverseViewProps {
  const s = useAppState();
  const a = useAppActions();
  return {
    ...useMappingProps(),
    sourceDir: s.reverseSourceDir,
    outputDir: s.reverseOutputDir,
    onSourceDirChange: a.setReverseSourceDir,
    onOutputDirChange: a.setReverseOutputDir,
    sampleRate: s.sampleRate,
    onSampleRateChange: a.setSampleRate,
    channelLayout: s.channelLayout,
    onChannelLayoutChange: a.setChannelLayout,
    sessionLabel: s.sessionLabel,
    onSessionLabelChange: a.typeSessionLabel,
    setSessionLabel: a.fillSessionLabel,
    labelLoaded: s.labelLoaded,
    setLabelLoaded: a.setLabelLoaded,
    job: s.jobs.reverse,
    setJob: a.setJob.reverse,
    previousJobStopping: s.stopping.reverse,
  };
}
