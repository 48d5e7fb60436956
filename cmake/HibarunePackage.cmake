# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package, built by `cpack -G DEB` from what `cmake --install` puts in place
# (scripts/package drives it).
set(CPACK_PACKAGE_NAME hibarune)
set(CPACK_PACKAGE_VENDOR "The Hibarune developers")
set(CPACK_PACKAGE_CONTACT "The Hibarune developers <maintainers@hibarune.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sound recorder that writes Ogg Vorbis while it records")
set(CPACK_PACKAGE_DESCRIPTION "Hibarune records stereo sound from the default capture device of a
PulseAudio or PipeWire server and encodes it into an Ogg Vorbis file while it
records. Its one window shows the output file, the encoding quality, two live
level meters and the size of the file as it grows. The window is in Japanese.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/StripLikeDebian.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# shlibdeps sees only what the program links: Qt and the C++ run time. The codec libraries and
# libpulse are opened with dlopen, and Qt finds its window-system plugin at run time, so these are
# named here. The window's labels are Japanese and need a font that has them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libogg0, libvorbis0a, libvorbisenc2, libpulse0, qt6-qpa-plugins, fonts-noto-cjk | fonts-japanese-gothic")
# Qt's own texts in Japanese, Wayland without XWayland, and a sound server to record from.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, qt6-wayland, pipewire-pulse | pulseaudio")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "vorbis-tools")

set(CPACK_GENERATOR DEB)
include(CPack)
