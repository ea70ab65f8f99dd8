# The harness in its short mode: it must run every part to the end and print every table.
# What the figures are is not judged here; times on a shared machine prove nothing.
execute_process(COMMAND ${BENCH} --smoke --bin ${BIN}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tilt-bench --smoke failed (${status}):\n${err}")
endif()
foreach(heading "### Start-up" "### Throughput, loss and latency" "### Cost against the floor program"
        "### The trend window closed and open")
  string(FIND "${out}" "${heading}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the table \"${heading}\" is missing:\n${err}")
  endif()
endforeach()
foreach(row "| console | speed 1 |" "| console | speed 5 |" "| console | every " "| floor | every " "| idle, poller running")
  string(FIND "${out}" "${row}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the row \"${row}\" is missing:\n${err}")
  endif()
endforeach()
