# Writes the build's version to OUTPUT: TEXT when that is given (another build's, word for word), else VERSION and the
# time, which is SOURCE_DATE_EPOCH's when that is set.
if(NOT TEXT)
  string(TIMESTAMP time "%Y%m%d%H%M%S" UTC)
  set(TEXT "v${VERSION}+${time}")
endif()
file(WRITE ${OUTPUT} "namespace orvane {\nextern const char kVersion[] = \"${TEXT}\";\n}\n")
