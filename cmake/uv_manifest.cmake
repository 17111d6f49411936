# Writes the manifest of the bundled package tool: its version line, target, SHA-256, source
# and build time. Run as `cmake -DUV=<tool> -DTARGET=<triple> -DOUT=<manifest.json> -P`.
file(SHA256 "${UV}" uv_sha256)
file(STRINGS "${UV}" version_line REGEX "^VERSION = \"[^\"]+\"$" LIMIT_COUNT 1)
string(REGEX REPLACE "^VERSION = \"([^\"]+)\"$" "\\1" uv_version "${version_line}")
string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%S+00:00" UTC)
file(WRITE "${OUT}.partial" "{\n  \"uv_version\": \"halvet-uv ${uv_version} (offline stand-in)\",\n  \"target_triple\": \"${TARGET}\",\n  \"sha256\": \"${uv_sha256}\",\n  \"source\": \"halvet-uv, resources/runtime-bootstrap/${TARGET}/uv\",\n  \"built_at\": \"${built_at}\"\n}\n")
file(RENAME "${OUT}.partial" "${OUT}")
