/* The build's version inside the file, for the program's version page:
   "QRXVER:" and four numbers. Kept by the linker although nothing uses it. */
#ifndef QX_VERSION_TEXT
#error "QX_VERSION_TEXT must be defined by the build"
#endif
__attribute__((used)) static const char qx_version_marker[] = "QRXVER:" QX_VERSION_TEXT;
