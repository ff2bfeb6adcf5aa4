# The start-up tests with and without an ALSA device drive build/stemcard-invoke.
if(TARGET test_audio_engine AND TARGET stemcard-invoke)
  add_dependencies(test_audio_engine stemcard-invoke)
endif()
