# Plays a small recording with rangix-ros2 --reliable while the Fast DDS subscriber takes every frame, and
# compares each frame's points byte for byte with cloudconv's .bin of the same frame.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/received)
function(run)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "failed (${result}): ${command}")
    endif()
endfunction()
run(${WRITER} ${WORK})
run(${CLOUDCONV} -s Source000001.vk -f bin -o out)
file(GLOB expected ${WORK}/out/Source000001/*.bin)
list(SORT expected)
# cloudconv also writes the frame the recording ends in; playback delivers the frames a scan closed.
list(POP_BACK expected)
list(LENGTH expected frames)
if(frames LESS 2)
    message(FATAL_ERROR "cloudconv wrote ${frames} whole frames")
endif()

# A domain of this test's own, so that other DDS programs on the machine cannot interfere.
string(RANDOM LENGTH 2 ALPHABET 0123456789 suffix)
math(EXPR domain "100 + ${suffix}")
set(ENV{ROS_DOMAIN_ID} ${domain})
set(ENV{CYCLONEDDS_URI} file://${CYCLONE_CONFIG})
# Both run at once: the publisher starts playing once the subscriber was found.
execute_process(
    COMMAND ${SUBSCRIBER} /velka/points ${frames} ${WORK}/received 60
    COMMAND ${PUBLISHER} --play Source000001.vk --reliable --wait-subscribers 1 --frame-id lidar_link
    WORKING_DIRECTORY ${WORK} RESULTS_VARIABLE results OUTPUT_VARIABLE published TIMEOUT 120)
message(STATUS "${published}")
if(NOT results STREQUAL "0;0")
    message(FATAL_ERROR "subscriber and publisher ended with ${results}")
endif()
if(NOT published MATCHES "/velka/points: ${frames} frames\n")
    message(FATAL_ERROR "the publisher did not publish exactly the ${frames} frames")
endif()

math(EXPR last "${frames} - 1")
foreach(i RANGE ${last})
    list(GET expected ${i} want)
    string(LENGTH "${i}" digits)
    math(EXPR padding "4 - ${digits}")
    string(REPEAT "0" ${padding} pad)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${want} ${WORK}/received/${pad}${i}.bin
        RESULT_VARIABLE differ)
    if(differ)
        message(FATAL_ERROR "frame ${i}: received points differ from ${want}")
    endif()
endforeach()

# Every message in the chosen frame, stamped with the recording's capture time (2025-01-01T00:00:00Z on).
file(STRINGS ${WORK}/received/messages.txt lines)
foreach(line IN LISTS lines)
    if(NOT line MATCHES "^lidar_link 173568960[0-9] [0-9]+ [1-9][0-9]*$")
        message(FATAL_ERROR "unexpected header or width: ${line}")
    endif()
endforeach()
message(STATUS "${frames} frames received over Fast DDS, equal to cloudconv's")
