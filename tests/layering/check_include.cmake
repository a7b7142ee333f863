# Compiles one file that includes REACHABLE and one that includes FORBIDDEN,
# with the include directories INCLUDE_DIRS (a list). The first must compile;
# the second must fail because FORBIDDEN is not found, or, for a third-party
# header, because the library's stand-in for it stops the build.
# Run as: cmake -DCXX=.. -DINCLUDE_DIRS=.. -DREACHABLE=.. -DFORBIDDEN=..
#         -DWORK_DIR=.. -P check_include.cmake
set(flags -std=c++20 -fsyntax-only)
foreach(dir IN LISTS INCLUDE_DIRS)
    list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${WORK_DIR})

function(compile header out_result out_output)
    string(MAKE_C_IDENTIFIER "${header}" stem)
    set(source ${WORK_DIR}/${stem}.cpp)
    file(WRITE ${source} "#include \"${header}\"\n")
    execute_process(COMMAND ${CXX} ${flags} ${source}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    set(${out_result} ${result} PARENT_SCOPE)
    set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

compile(${REACHABLE} result output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${REACHABLE} should compile here:\n${output}")
endif()
compile(${FORBIDDEN} result output)
if(result EQUAL 0)
    message(FATAL_ERROR "${FORBIDDEN} compiled, but this library may not include it")
endif()
string(FIND "${output}" "${FORBIDDEN}: No such file" not_found)
string(FIND "${output}" "${FORBIDDEN} is out of reach" stood_in)
if(not_found LESS 0 AND stood_in LESS 0)
    message(FATAL_ERROR "${FORBIDDEN} failed for another reason:\n${output}")
endif()
message(STATUS "${REACHABLE} compiles; ${FORBIDDEN} is out of reach")
