# Writes the include file that help2man adds to trell's man page: a COMMANDS section holding each
# command's own help, as `trell help COMMAND...` prints it, so that the man page says what
# --help says and nothing else. Run as: cmake -DTRELL=PATH -DOUTPUT=FILE -P man_commands.cmake
set(commands "poll listen" "live psyche-download" "live start")
file(WRITE ${OUTPUT} "[COMMANDS]\n")
foreach(command IN LISTS commands)
  separate_arguments(words UNIX_COMMAND "${command}")
  execute_process(COMMAND ${TRELL} help ${words} OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "trell help ${command} failed with ${status}")
  endif()
  # roff: a backslash is written \e, and a line may not start with a control character.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  file(APPEND ${OUTPUT} ".SS \"trell ${command}\"\n.nf\n${help}.fi\n")
endforeach()
