# A bounded fuzz run over a fresh copy of the seed corpus, so that what the run
# finds lands in the build tree and never in the repository.
# Expects FUZZER (the target), SEEDS (the seed corpus) and WORK (a scratch
# folder); any further arguments for libFuzzer in FUZZ_ARGS (a list).
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY "${SEEDS}/" DESTINATION "${WORK}")
execute_process(COMMAND "${FUZZER}" ${FUZZ_ARGS} "${WORK}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "fuzz run failed (${result}); the failing input is in the working folder of the test")
endif()
