find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(glog REQUIRED)
find_package(dnnl REQUIRED)
find_package(Boost REQUIRED COMPONENTS graph)
find_package(thread_pool REQUIRED)

# libnop and sparsehash are header-only and ship no CMake package.
find_path(NOP_INCLUDE_DIR nop/serializer.h REQUIRED)
find_path(SPARSEHASH_INCLUDE_DIR sparsehash/dense_hash_map REQUIRED)

# The schedule page embeds jQuery and jQuery UI as Debian installs them, so
# that it opens without a network.
set(RUVO_JQUERY_SCRIPT /usr/share/javascript/jquery/jquery.min.js CACHE FILEPATH "jQuery (libjs-jquery)")
set(RUVO_JQUERY_UI_SCRIPT /usr/share/javascript/jquery-ui/jquery-ui.min.js CACHE FILEPATH "jQuery UI (libjs-jquery-ui)")
set(RUVO_JQUERY_UI_STYLE /usr/share/javascript/jquery-ui/themes/base/jquery-ui.min.css CACHE FILEPATH
  "jQuery UI base theme (libjs-jquery-ui)")
foreach(pair "RUVO_JQUERY_SCRIPT;libjs-jquery" "RUVO_JQUERY_UI_SCRIPT;libjs-jquery-ui" "RUVO_JQUERY_UI_STYLE;libjs-jquery-ui")
  list(GET pair 0 var)
  list(GET pair 1 package)
  if(NOT EXISTS "${${var}}")
    message(FATAL_ERROR "${${var}} is missing: install Debian's ${package} (./dev.sh installs it)")
  endif()
endforeach()
