// What the frame hands each conversion view, read from the app's store.
import type { JobKind } from "./appState";
import { useAppActions, useAppState } from "./appStore";
import type { ForwardViewProps, ReverseViewProps } from "./viewProps";

function useMappingProps() {
  const { mappings, selectedMappingId } = useAppState();
  const { changeMappings } = useAppActions();
  return { mappings, selectedMappingId, onMappingsChange: changeMappings };
}

function useJobProps(kind: JobKind) {
  const { jobs, stopping } = useAppState();
  const { setJob } = useAppActions();
  return { job: jobs[kind], setJob: setJob[kind], previousJobStopping: stopping[kind] };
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
    ...useJobProps("forward"),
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
    ...useJobProps("reverse"),
  };
}
