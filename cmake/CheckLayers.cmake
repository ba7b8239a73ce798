# Fails when a source file includes a header of a higher layer. Layers point down only:
# app -> ui -> session -> settings, engine, wipers -> platform. Inside platform the wings
# point down too: registry, volume, version -> win32 -> drives -> util; every platform source
# lives in a wing. Run in script mode:
#   cmake -DSOURCE_DIR=<src> -DSTAMP=<file> -P CheckLayers.cmake
set(allowed_platform "platform")
set(allowed_wipers "platform|wipers")
set(allowed_engine "platform|wipers|engine")
set(allowed_settings "platform|wipers|settings")
set(allowed_session "platform|wipers|engine|settings|session")
set(allowed_ui "platform|wipers|engine|settings|session|ui")
set(allowed_cli "platform|wipers|engine|settings|session|app/cli")
set(allowed_voidmark "platform|wipers|engine|settings|session|ui|app/voidmark")
# The helper runs the session only: no Qt, no window.
set(allowed_helper "platform|wipers|engine|settings|session|app/helper")

set(allowed_wing_util "util")
set(allowed_wing_drives "util|drives")
set(allowed_wing_win32 "util|drives|win32")
set(allowed_wing_registry "util|drives|win32|registry")
set(allowed_wing_volume "util|drives|win32|volume")
set(allowed_wing_version "util|drives|win32|version")

# The top folders of src: an include naming one of them is the project's own.
set(project_folders "platform|wipers|engine|settings|session|ui|app")

file(GLOB_RECURSE sources "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
set(violations "")
foreach(source IN LISTS sources)
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${source}")
    set(wing "")
    if(rel MATCHES "^app/cli/")
        set(layer cli)
    elseif(rel MATCHES "^app/voidmark/")
        set(layer voidmark)
    elseif(rel MATCHES "^app/helper/")
        set(layer helper)
    elseif(rel MATCHES "^platform/([a-z0-9]+)/")
        set(layer platform)
        set(wing "${CMAKE_MATCH_1}")
        if(NOT DEFINED allowed_wing_${wing})
            list(APPEND violations "${rel}: folder is not a known wing of platform")
            continue()
        endif()
    elseif(rel MATCHES "^platform/[^/]+$")
        list(APPEND violations "${rel}: every platform source belongs to a wing")
        continue()
    elseif(rel MATCHES "^([a-z]+)/")
        set(layer "${CMAKE_MATCH_1}")
    else()
        continue()
    endif()
    if(NOT DEFINED allowed_${layer})
        list(APPEND violations "${rel}: folder is not a known layer")
        continue()
    endif()
    # Quoted and angle-bracket includes alike: <platform/...> reaches up as far as
    # "platform/..." does. An angle-bracket header outside the project's folders is a
    # system or library header.
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" header
                             "${line}")
        if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<" AND NOT header MATCHES "^(${project_folders})/")
            continue() # a system or library header
        endif()
        if(NOT header MATCHES "/")
            continue() # a header of the same folder
        endif()
        if(NOT header MATCHES "^(${allowed_${layer}})/")
            list(APPEND violations "${rel}: includes ${header}")
        elseif(wing AND NOT header MATCHES "^platform/(${allowed_wing_${wing}})/")
            list(APPEND violations "${rel}: includes ${header}, a wing above its own")
        elseif(NOT wing AND header MATCHES "^platform/[^/]+$")
            list(APPEND violations "${rel}: includes ${header}, outside every wing")
        endif()
    endforeach()
endforeach()
if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "Layers point down only; these includes reach up:\n  ${text}")
endif()
file(TOUCH "${STAMP}")
