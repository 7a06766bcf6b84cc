# Writes OUTPUT, a source that holds the three files as string constants of
# ruvo::compile::schedule::EmbeddedPageLibraries(). Run at build time with
# -DJQUERY=... -DJQUERY_UI=... -DJQUERY_UI_STYLE=... -DOUTPUT=...
set(delimiter "ruvo_embed")
set(body "")
foreach(pair "JQUERY;jquery;</script" "JQUERY_UI;jquery_ui;</script" "JQUERY_UI_STYLE;jquery_ui_style;</style")
  list(GET pair 0 var)
  list(GET pair 1 field)
  list(GET pair 2 closing)
  if(NOT EXISTS "${${var}}")
    message(FATAL_ERROR "${${var}} is missing: install Debian's libjs-jquery and libjs-jquery-ui (./dev.sh installs them)")
  endif()
  file(READ "${${var}}" text)
  string(TOLOWER "${text}" lower)
  string(FIND "${lower}" "${closing}" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "${${var}} holds \"${closing}\" and cannot be embedded in the page")
  endif()
  string(FIND "${text}" ")${delimiter}\"" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "${${var}} holds the raw-string delimiter")
  endif()
  # One literal per 60000 bytes keeps every literal within what compilers take.
  string(LENGTH "${text}" length)
  set(pieces "")
  set(offset 0)
  while(offset LESS length)
    string(SUBSTRING "${text}" ${offset} 60000 piece)
    string(APPEND pieces "R\"${delimiter}(${piece})${delimiter}\"\n")
    math(EXPR offset "${offset} + 60000")
  endwhile()
  string(APPEND body "const char k_${field}[] =\n${pieces};\n")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from Debian's libjs-jquery and libjs-jquery-ui; do not edit.
#include \"virtual/scheduling/page_libraries.h\"

namespace ruvo::compile::schedule {
namespace {
${body}}  // namespace

const PageLibraries& EmbeddedPageLibraries() {
  static const PageLibraries libraries{
      {k_jquery, sizeof k_jquery - 1},
      {k_jquery_ui, sizeof k_jquery_ui - 1},
      {k_jquery_ui_style, sizeof k_jquery_ui_style - 1}};
  return libraries;
}

}  // namespace ruvo::compile::schedule
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
