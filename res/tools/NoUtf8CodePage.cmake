# Fails when the compiled resource OBJECT carries the manifest's UTF-8 active code page: the
# build that runs in the system's ANSI code page must not take it from a script beside it.
file(STRINGS "${OBJECT}" found REGEX "activeCodePage")
if(found)
    file(REMOVE "${OBJECT}")
    message(FATAL_ERROR "${OBJECT} carries the UTF-8 active code page")
endif()
