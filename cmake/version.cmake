# The one place dorv's version is written. CMake passes it to the code (what
# -v prints) and to the packages; the manual page and the changelog name it
# too, and packaging.cmake refuses to configure while they do not agree.
set(DORV_VERSION 0.6.0)
