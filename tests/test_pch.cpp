// Builds the test files' shared precompiled header (see tests/CMakeLists.txt); no code of its own.
