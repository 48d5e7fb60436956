# SPDX-License-Identifier: GPL-3.0-or-later
# Given to libogg's and libvorbis's builds as CMAKE_PROJECT_INCLUDE (scripts/windows): after project()
# the Windows platform files have set the "lib" prefix, which would make libogg.dll. The program loads
# ogg.dll, vorbis.dll and vorbisenc.dll, and each DLL must import the others under those names, so the
# names are right from the start rather than renamed afterwards.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
