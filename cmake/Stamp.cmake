# Writes the build's version to OUTPUT. The time is SOURCE_DATE_EPOCH's when that is set.
string(TIMESTAMP time "%Y%m%d%H%M%S" UTC)
file(WRITE ${OUTPUT} "namespace orvane {\nextern const char kVersion[] = \"v${VERSION}+${time}\";\n}\n")
