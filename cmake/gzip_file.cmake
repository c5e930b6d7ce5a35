# cmake -DIN=FILE -DOUT=FILE.gz -DGZIP=gzip -P gzip_file.cmake
# Compresses one file the way Debian wants manual pages: best compression, no
# name or time in the header, so that the same page gives the same bytes.
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
execute_process(COMMAND "${GZIP}" -9 -n -c "${IN}" OUTPUT_FILE "${OUT}.tmp" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "gzip failed on ${IN}: ${result}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
