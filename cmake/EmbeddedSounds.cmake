# The key tones and the ring tone are synthesised at build time by a small host program and
# compiled into talvo_sound as byte arrays (sound/EmbeddedSounds.h gives access to them).
add_executable(talvo_generate_sounds ${CMAKE_CURRENT_SOURCE_DIR}/sound/gen/GenerateEmbeddedSounds.cpp)

set(_talvo_sounds_h ${CMAKE_BINARY_DIR}/generated/EmbeddedSoundData.h)
set(_talvo_sounds_cpp ${CMAKE_BINARY_DIR}/generated/EmbeddedSoundData.cpp)
add_custom_command(
  OUTPUT ${_talvo_sounds_h} ${_talvo_sounds_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND talvo_generate_sounds ${_talvo_sounds_h} ${_talvo_sounds_cpp}
  DEPENDS talvo_generate_sounds
  COMMENT "Synthesising the embedded key tones and ring tone"
  VERBATIM)
add_custom_target(talvo_embedded_sounds DEPENDS ${_talvo_sounds_h} ${_talvo_sounds_cpp})

target_sources(talvo_sound PRIVATE ${_talvo_sounds_cpp} ${_talvo_sounds_h})
add_dependencies(talvo_sound talvo_embedded_sounds)
