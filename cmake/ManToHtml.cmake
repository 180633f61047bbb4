# Renders a manual page as the program's help page: man2html's HTML without
# its CGI header, its links into a man2html server and its time stamp, so
# the page opens from a file and builds the same every time.
#   cmake -DMAN2HTML=<man2html> -DIN=<page.1> -DOUT=<help.html> -P ManToHtml.cmake
execute_process(COMMAND ${MAN2HTML} -r ${IN} OUTPUT_VARIABLE html RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT html MATCHES "<H2>NAME</H2>")
  message(FATAL_ERROR "man2html could not render ${IN}")
endif()
string(REGEX REPLACE "^Content-type:[^\n]*\n\n" "" html "${html}")
string(REPLACE "<HEAD><TITLE>Man page of QUORIX</TITLE>" "<HEAD><META charset=\"utf-8\"><TITLE>Quorix</TITLE>"
       html "${html}")
string(REPLACE "<A HREF=\"../index.html\">Return to Main Contents</A>" "" html "${html}")
string(REGEX REPLACE "This document was created by\n<A HREF=\"[^\"]*\">man2html</A>,\nusing the manual pages\\.<BR>\nTime: [^\n]*\n"
       "" html "${html}")
if(html MATCHES "cgi-bin|Time: ")
  message(FATAL_ERROR "man2html's output changed: the help page still links to a man2html server")
endif()
file(WRITE ${OUT} "${html}")
