# The installed headers' version decides, as with Debian's own package file.
include(/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
