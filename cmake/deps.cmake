find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

# BLAKE3 from the C sources Debian ships with the Rust crate.
file(GLOB BLAKE3_DIR LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(GET BLAKE3_DIR -1 BLAKE3_DIR)
if(NOT EXISTS ${BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
add_library(blake3 STATIC
  ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

# sqlite-vec: the prebuilt loadable extension from the pinned npm package,
# copied next to the programs.
set(VEC0_SOURCE ${PROJECT_SOURCE_DIR}/node_modules/sqlite-vec-linux-x64/vec0.so)
if(NOT EXISTS ${VEC0_SOURCE})
  message(FATAL_ERROR "${VEC0_SOURCE} missing: run scripts/setup")
endif()
configure_file(${VEC0_SOURCE} ${CMAKE_BINARY_DIR}/bin/vec0.so COPYONLY)

# MuPDF, linked statically with its third-party libraries.
pkg_check_modules(MUPDF REQUIRED mupdf)
add_library(mupdf_all INTERFACE)
target_link_libraries(mupdf_all INTERFACE ${MUPDF_STATIC_LDFLAGS} harfbuzz)
target_include_directories(mupdf_all SYSTEM INTERFACE ${MUPDF_STATIC_INCLUDE_DIRS})

# Tesseract (LSTM engine) with leptonica.
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET GLOBAL tesseract lept)

# The OpenMP run time of the OCR engine.
find_package(OpenMP)

# libpng for the asset generator's icon, libjpeg for the test images.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)

# Backup archives: minizip writes them, libzip reads them. Both install a
# zip.h; minizip's is included as <minizip/zip.h>, so its own include folder
# stays off the path.
find_library(MINIZIP_LIBRARY minizip REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
