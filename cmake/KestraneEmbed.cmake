# kestrane_embed_text(<output.cpp> NAMESPACE <ns> TEXT_NAME <fn> [DIGEST_NAME <fn>] [STRIP_FINAL_NEWLINE]
#                     SOURCES <file>...)
#
# Joins the source files (in the given order) into one text at build time and writes a C++ source that
# defines `std::string_view <ns>::<fn>() noexcept` returning it. With DIGEST_NAME, the text's SHA-256
# (64 lower-case hexadecimal characters, taken with the placeholder "@KESTRANE_EMBED_SHA256@" still in
# place) replaces that placeholder in the text and is returned by `<ns>::<DIGEST_NAME>()` too, so a
# build digest is fixed per build and changes with every change of the sources. STRIP_FINAL_NEWLINE drops
# one line feed at the end of the joined text, so a file that ends its last line normally embeds exactly
# the function or program it holds.
#
# kestrane_embed_script(<target> <file.js> NAMESPACE <ns> TEXT_NAME <fn>)
#
# One page script: embeds the file with STRIP_FINAL_NEWLINE into a generated source compiled into <target>.
set(KESTRANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake)

function(kestrane_embed_text output)
  cmake_parse_arguments(ARG "STRIP_FINAL_NEWLINE" "NAMESPACE;TEXT_NAME;DIGEST_NAME" "SOURCES" ${ARGN})
  if(NOT ARG_NAMESPACE OR NOT ARG_TEXT_NAME OR NOT ARG_SOURCES)
    message(FATAL_ERROR "kestrane_embed_text needs NAMESPACE, TEXT_NAME and SOURCES")
  endif()
  set(sources)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(absolute ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${absolute})
  endforeach()
  string(REPLACE ";" "|" joined "${sources}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DNAMESPACE=${ARG_NAMESPACE} -DTEXT_NAME=${ARG_TEXT_NAME}
            -DDIGEST_NAME=${ARG_DIGEST_NAME} -DSTRIP_FINAL_NEWLINE=${ARG_STRIP_FINAL_NEWLINE} -DSOURCES=${joined}
            -P ${KESTRANE_EMBED_SCRIPT}
    DEPENDS ${sources} ${KESTRANE_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_TEXT_NAME}"
    VERBATIM)
endfunction()

function(kestrane_embed_script target script)
  cmake_parse_arguments(ARG "" "NAMESPACE;TEXT_NAME" "" ${ARGN})
  if(NOT ARG_NAMESPACE OR NOT ARG_TEXT_NAME)
    message(FATAL_ERROR "kestrane_embed_script needs NAMESPACE and TEXT_NAME")
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_TEXT_NAME}.cpp)
  kestrane_embed_text(${output} NAMESPACE ${ARG_NAMESPACE} TEXT_NAME ${ARG_TEXT_NAME} STRIP_FINAL_NEWLINE
    SOURCES ${script})
  target_sources(${target} PRIVATE ${output})
endfunction()
