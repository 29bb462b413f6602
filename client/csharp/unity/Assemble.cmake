# Assembles the Unity package (package.json, Runtime/ with the client's sources and its assembly
# definition, Samples~) into OUT and packs it as OUT.tgz, the tarball Unity's Package Manager adds
# ("Add package from tarball"). The sources stay where they are; the package takes copies.
#   cmake -DSOURCE=client/csharp -DOUT=build/unity/com.ostavin.client -P Assemble.cmake
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/Runtime)
file(COPY ${SOURCE}/unity/package.json DESTINATION ${OUT})
file(COPY ${SOURCE}/Ostavin/README.md ${SOURCE}/Ostavin/LICENSE.txt DESTINATION ${OUT})
file(COPY ${SOURCE}/unity/Runtime/Ostavin.Client.asmdef DESTINATION ${OUT}/Runtime)
file(GLOB sources ${SOURCE}/Ostavin/*.cs)
file(COPY ${sources} DESTINATION ${OUT}/Runtime)
file(COPY "${SOURCE}/unity/Samples~" DESTINATION ${OUT})
get_filename_component(parent ${OUT} DIRECTORY)
get_filename_component(name ${OUT} NAME)
# Unity's tarballs hold one folder named package/.
file(REMOVE_RECURSE ${parent}/package)
file(COPY ${OUT}/ DESTINATION ${parent}/package)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${name}-0.1.0.tgz package WORKING_DIRECTORY ${parent}
                RESULT_VARIABLE failed)
file(REMOVE_RECURSE ${parent}/package)
if(failed)
  message(FATAL_ERROR "could not pack ${OUT}")
endif()
