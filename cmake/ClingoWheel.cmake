# Locates the clingo C API shipped by the `clingo` wheel of the Python interpreter in use:
# the wheel carries clingo/clingo.h and its extension module exports the C API, so the
# extension is imported as a shared library. Defines the imported target clingo::clingo.
if(NOT Python3_EXECUTABLE)
  message(FATAL_ERROR "ClingoWheel needs Python3_EXECUTABLE")
endif()
execute_process(
  COMMAND "${Python3_EXECUTABLE}" -c
    "import importlib.util, pathlib, sys; s = importlib.util.find_spec('clingo'); d = pathlib.Path(s.origin).parent; so = sorted(d.glob('_clingo*.so')); sys.stdout.write(str(d) + ';' + (str(so[0]) if so else ''))"
  OUTPUT_VARIABLE _clingo_out
  RESULT_VARIABLE _clingo_rc)
list(LENGTH _clingo_out _clingo_n)
if(NOT _clingo_rc EQUAL 0 OR NOT _clingo_n EQUAL 2)
  message(FATAL_ERROR "The clingo wheel is not installed for ${Python3_EXECUTABLE} (pip install clingo)")
endif()
list(GET _clingo_out 0 CLINGO_WHEEL_DIR)
list(GET _clingo_out 1 CLINGO_WHEEL_LIBRARY)
if(NOT EXISTS "${CLINGO_WHEEL_DIR}/clingo.h" OR NOT EXISTS "${CLINGO_WHEEL_LIBRARY}")
  message(FATAL_ERROR "The clingo wheel in ${CLINGO_WHEEL_DIR} lacks clingo.h or its extension library")
endif()
message(STATUS "clingo C API: ${CLINGO_WHEEL_LIBRARY}")
add_library(clingo::clingo SHARED IMPORTED GLOBAL)
set_target_properties(clingo::clingo PROPERTIES
  IMPORTED_LOCATION "${CLINGO_WHEEL_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${CLINGO_WHEEL_DIR}")
