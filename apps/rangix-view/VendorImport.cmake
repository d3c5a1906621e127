# cmake -DIN=<file> -DOUT=<file> -P VendorImport.cmake: copies three.js's OrbitControls with its bare
# import of 'three' made a path beside it, so that the page needs no import map (an inline script, which
# its Content-Security-Policy does not allow).
file(READ ${IN} text)
string(REPLACE "from 'three';" "from './three.module.js';" text "${text}")
string(FIND "${text}" "from './three.module.js';" found)
if(found EQUAL -1)
    message(FATAL_ERROR "${IN}: no import from 'three' to rewrite; has three.js changed its layout?")
endif()
file(WRITE ${OUT} "${text}")
