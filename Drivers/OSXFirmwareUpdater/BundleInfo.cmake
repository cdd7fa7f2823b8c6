# Writes the bundle's Info.plist: the source one, plus the SHA-256 of the image it ships under
# FWImageSHA256, which the updater checks before it writes a page.
#   cmake -DIN=Info.plist -DOUT=bundle/Info.plist [-DIMAGE=tz_qm7_v141.bin] -P BundleInfo.cmake
file(READ "${IN}" info)
if(DEFINED IMAGE AND NOT IMAGE STREQUAL "")
  file(SHA256 "${IMAGE}" digest)
  string(REPLACE "</dict>\n</plist>"
    "\t<key>FWImageSHA256</key>\n\t<string>${digest}</string>\n</dict>\n</plist>" info "${info}")
  if(NOT info MATCHES "FWImageSHA256")
    message(FATAL_ERROR "${IN}: no closing dict to put the image digest in")
  endif()
endif()
file(WRITE "${OUT}.tmp" "${info}")
file(RENAME "${OUT}.tmp" "${OUT}")
