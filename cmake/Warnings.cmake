# The project's warnings, on an interface target rather than on the whole directory tree, so that
# they reach our own targets and nothing else (not a parent project, not a consumer of the client
# library). Warnings become errors with CMAKE_COMPILE_WARNING_AS_ERROR, which the ci, asan, fuzz
# and armel presets set.
add_library(ostavin-warnings INTERFACE)
target_compile_options(ostavin-warnings INTERFACE -Wall -Wextra)

# Links the warnings into every target that the folder and its subfolders build. BUILD_INTERFACE
# keeps them out of exported targets (the installed client library).
function(ostavin_add_warnings folder)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:ostavin-warnings>)
    endif()
  endforeach()
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS subfolders)
    ostavin_add_warnings(${subfolder})
  endforeach()
endfunction()
