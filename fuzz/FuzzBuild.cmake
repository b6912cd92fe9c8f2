# The clang build of the fuzz targets (QUB_FUZZ_BUILD=ON, configured by
# fuzz/CMakeLists.txt of the main build): only the layers the targets use,
# compiled with libFuzzer's coverage and the address and undefined-behaviour
# sanitizers, and the targets themselves.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
foreach(folder IN ITEMS src/common src/platform src/settings src/server/errors src/server/session
                        src/server/transport/http fuzz)
    add_subdirectory(${folder})
endforeach()
