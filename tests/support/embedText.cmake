# Writes the text file INPUT into the header OUTPUT as `inline constexpr std::string_view NAME`,
# so a test program carries it and needs no source tree at run time.
#   cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embedText.cmake
file(READ "${INPUT}" text)
if(text MATCHES "\\)embedded\"")
  message(FATAL_ERROR "${INPUT} holds the raw string's end mark )embedded\"")
endif()
file(WRITE "${OUTPUT}"
  "// Made from ${INPUT} by embedText.cmake: edit that file, not this one.\n"
  "#pragma once\n\n#include <string_view>\n\n"
  "inline constexpr std::string_view ${NAME} = R\"embedded(${text})embedded\";\n")
