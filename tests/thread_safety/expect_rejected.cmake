# Compiles SOURCE twice with the thread-safety flags: with LOCK_CASE=0 it must
# compile, and with LOCK_CASE=CASE it must fail with a thread-safety error whose
# text matches EXPECT. The first half shows that the second fails for its mistake.
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
foreach(lock_case 0 ${CASE})
  execute_process(
    COMMAND ${COMPILER} -std=c++20 -fsyntax-only ${flags} -DLOCK_CASE=${lock_case}
            -I${INCLUDES} ${SOURCE}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  if(lock_case EQUAL 0)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "the correct version does not compile:\n${out}")
    endif()
  elseif(result EQUAL 0)
    message(FATAL_ERROR "case ${CASE} compiled: the analysis missed the mistake")
  elseif(NOT out MATCHES "error: ${EXPECT}[^\n]*\\[-Werror,-Wthread-safety-analysis\\]")
    message(FATAL_ERROR "case ${CASE} failed, but not with a thread-safety error "
                        "matching '${EXPECT}':\n${out}")
  else()
    string(REGEX MATCH "error: [^\n]*" diagnostic "${out}")
    message(STATUS "case ${CASE} rejected: ${diagnostic}")
  endif()
endforeach()
