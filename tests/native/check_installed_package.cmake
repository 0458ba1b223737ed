# Installs the kernels into a scratch prefix, builds examples/cpp against the
# installed package and runs it. Called by CTest with BUILD_DIR, SOURCE_DIR,
# WORK_DIR, GENERATOR, CXX_FLAGS and WERROR (those of the kernels' build) set.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/cpp -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    -DCMAKE_COMPILE_WARNING_AS_ERROR=${WERROR})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/invdist_example)
message("${output}")
foreach(expected "pair (0,1) at 0: 1/r = 1.044" "pair (1,2) at 2: 1/r = 0.660"
    "frames 0 and 1 on 2 threads: -1.335078 -1.335078")
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the example's output: ${expected}")
  endif()
endforeach()
