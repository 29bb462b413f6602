# What the C# tests need, built under ARTIFACTS: the NuGet package, the tests, the behaviour
# driver, the engine samples (against stand-ins for the engines) and the Unity package.
#   cmake -DDOTNET=dotnet -DSOURCE=client/csharp -DARTIFACTS=build/client/csharp/artifacts -P Build.cmake
# (a value that ends in "/dotnet" is taken by the dotnet command for something else than a property)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
endfunction()

set(property --property:OstavinArtifacts=${ARTIFACTS})
run(${DOTNET} pack ${SOURCE}/Ostavin/Ostavin.csproj -c Release ${property})
run(${DOTNET} build ${SOURCE}/Tests/Ostavin.Client.Tests.csproj ${property})
run(${DOTNET} build ${SOURCE}/Driver/Ostavin.Driver.csproj ${property})
run(${DOTNET} build ${SOURCE}/Samples/Ostavin.Samples.csproj ${property})
run(${CMAKE_COMMAND} -DSOURCE=${SOURCE} -DOUT=${ARTIFACTS}/unity/com.ostavin.client -P ${SOURCE}/unity/Assemble.cmake)
