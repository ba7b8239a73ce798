#!/bin/sh
# Fuzzes the helper protocol's decoder with libFuzzer (clang, AddressSanitizer). Seeds are
# good lines of each kind; runs for the given seconds (default 60). Usage:
#   bench/fuzz-helper-protocol.sh [seconds]
set -eu
cd "$(dirname "$0")/.."
SECONDS_TO_RUN="${1:-60}"
OUT="${VOIDMARK_BUILD_DIR:-build}/fuzz"
mkdir -p "$OUT/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc \
    bench/HelperProtocolFuzz.cpp src/session/HelperProtocol.cpp src/wipers/Wipers.cpp \
    -o "$OUT/helper_protocol_fuzz"
# Seeds: one good line of each kind the window and the helper send.
printf '%s' '{"type":"answer","decision":"retry","ignoreAll":false}' > "$OUT/corpus/answer"
printf '%s' '{"type":"format","full":true,"fileSystem":"ext4","label":null}' > "$OUT/corpus/format"
printf '%s' '{"type":"format-step-end","accepted":true}' > "$OUT/corpus/step-end"
printf '%s' '{"type":"start","protocol":2,"task":"secure-format","volume":{"letter":"V","mountPoint":"/mnt/v","device":1793,"blockDevice":true,"diskSequence":4,"uuid":"u","devicePath":"/dev/loop1","label":"L","fileSystem":"ext4","model":"","sizeBytes":1},"driveText":"L (V:)","method":{"name":"m","passes":[{"kind":"pattern","pattern":"27FF","verify":true}]},"bufferBytes":262144,"directWrites":true,"showErrors":true,"stayMounted":false}' > "$OUT/corpus/start"
printf '%s' '{"type":"question","kind":"io","report":{"caption":"Error","action":"a","errorMessage":"e","systemMessage":"s","advice":"x","repeat":1}}' > "$OUT/corpus/question"
printf '%s' '{"type":"end","success":true,"interrupted":false,"refused":false,"stepsRun":3,"wipe":"completed","firstFailure":"","report":{"passes":[{"number":1}]},"lines":[]}' > "$OUT/corpus/end"
"$OUT/helper_protocol_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 "$OUT/corpus"
