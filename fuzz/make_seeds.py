#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into fuzz/corpus/<target>/ (committed; run again only to
change them). The compressed audio seeds are made with ffmpeg."""
import io
import math
import os
import shutil
import struct
import subprocess
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def wav(rate=16000, channels=1, bits=16, fmt=1, frames=64, extensible=False, extra_chunk=False, data_size=None):
    width = (bits + 7) // 8
    data = bytearray()
    for n in range(frames * channels):
        value = math.sin(n / 5.0) * 0.5
        if fmt == 3:
            data += struct.pack("<f" if bits == 32 else "<d", value)
        elif bits == 8:
            data += bytes([int(128 + value * 127)])
        else:
            data += int(value * (2 ** (bits - 1) - 1)).to_bytes(width, "little", signed=True)
    block = channels * width
    if extensible:
        sub = struct.pack("<HI", bits, 3 if channels == 2 else 4) + struct.pack("<H", fmt) + \
            b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
        body = struct.pack("<HHIIHH", 0xFFFE, channels, rate, rate * block, block, bits) + struct.pack("<H", len(sub)) + sub
    else:
        body = struct.pack("<HHIIHH", fmt, channels, rate, rate * block, block, bits)
    chunks = b"fmt " + struct.pack("<I", len(body)) + body
    if extra_chunk:
        chunks += b"LIST" + struct.pack("<I", 5) + b"INFOx" + b"\x00"
    size = len(data) if data_size is None else data_size
    chunks += b"data" + struct.pack("<I", size) + bytes(data)
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def ffmpeg_audio(ext, codec_args):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "a." + ext)
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.1:sample_rate=16000",
                        *codec_args, out], check=True)
        with open(out, "rb") as f:
            return f.read()


def tar(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=members[0]) as t:
        for kind, name, payload in members[1:]:
            info = tarfile.TarInfo(name)
            if kind == "file":
                info.size = len(payload)
                t.addfile(info, io.BytesIO(payload))
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            elif kind == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, payload
                t.addfile(info)
            elif kind == "hardlink":
                info.type, info.linkname = tarfile.LNKTYPE, payload
                t.addfile(info)
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
                t.addfile(info)
    return buf.getvalue()


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)

    wavs = {
        "pcm16_mono_16k.wav": wav(),
        "pcm8_mono_8k.wav": wav(rate=8000, bits=8),
        "pcm24_stereo_44k.wav": wav(rate=44100, channels=2, bits=24),
        "pcm32_6ch_48k.wav": wav(rate=48000, channels=6, bits=32, frames=16),
        "float32_stereo_22k.wav": wav(rate=22050, channels=2, bits=32, fmt=3),
        "float64_mono_48k.wav": wav(rate=48000, bits=64, fmt=3),
        "extensible_stereo_48k.wav": wav(rate=48000, channels=2, extensible=True),
        "list_chunk_odd.wav": wav(extra_chunk=True),
        "streamed_size.wav": wav(data_size=0xFFFFFFFF),
        "truncated.wav": wav()[:60],
    }
    for name, data in wavs.items():
        put("fuzz_wav_reader", name, data)

    put("fuzz_import", "wav", b"talk.WAV\n" + wavs["pcm16_mono_16k.wav"])
    put("fuzz_import", "mp3", b"notes.mp3\n" + ffmpeg_audio("mp3", ["-c:a", "libmp3lame", "-b:a", "32k"]))
    put("fuzz_import", "m4a", b"memo.m4a\n" + ffmpeg_audio("m4a", ["-c:a", "aac", "-b:a", "32k"]))
    put("fuzz_import", "aac", b"clip.aac\n" + ffmpeg_audio("aac", ["-c:a", "aac", "-b:a", "32k", "-f", "adts"]))
    for i, name in enumerate([b"call.dss", b"notes.txt", b".wav", b"name.", b"/a/b/", b"x.w\xe4v"]):
        put("fuzz_import", f"name{i}", name + b"\n")

    put("fuzz_settings", "default.json",
        '{\n  "app_settings": {\n    "autostartEnabled": false,\n    "notificationsSilenced": false,\n'
        '    "onboardingCompleted": false\n  }\n}')
    put("fuzz_settings", "other_keys.json",
        '{"theme": "dark", "app_settings": {"autostartEnabled": true, "notificationsSilenced": true,'
        ' "onboardingCompleted": true, "extra": [1, 2.5, null]}, "z": {}}')
    put("fuzz_settings", "incomplete.json", '{"app_settings": {"autostartEnabled": true}}')
    put("fuzz_settings", "wrong_types.json", '{"app_settings": {"autostartEnabled": 1, "notificationsSilenced": "no",'
        ' "onboardingCompleted": null}}')
    put("fuzz_settings", "array.json", '[{"app_settings": {}}]')
    put("fuzz_settings", "truncated.json", '{"app_settings": {"autostartEn')

    put("fuzz_window_state", "main.json",
        '{\n  "main": {\n    "width": 600,\n    "height": 700,\n    "x": 120,\n    "y": -40,\n'
        '    "maximized": false,\n    "fullscreen": false\n  }\n}\n')
    put("fuzz_window_state", "two_windows.json",
        '{"other": {"width": 1, "height": 1}, "main": {"width": 32767, "height": 1, "maximized": true}}')
    put("fuzz_window_state", "no_position.json", '{"main": {"width": 800, "height": 600, "x": 10}}')
    put("fuzz_window_state", "out_of_range.json", '{"main": {"width": 40000, "height": 0, "x": -32768, "y": 1e3}}')
    put("fuzz_window_state", "big_numbers.json", '{"main": {"width": 800, "height": 600, "x": 4294967296, "y": -9}}')
    put("fuzz_window_state", "above_2_63.json",
        '{"main": {"width": 800, "height": 600, "x": 18446744073709551516, "y": 18446744073709551615}}')

    for i, path in enumerate(["/", "", "/index.html", "/about", "/docs/", "/assets/a%20b.js", "/assets/100%25.js",
                              "/assets/100%.js", "%2e%2e/%2e%2e/etc/passwd", "/x%4", "//fonts/raleway.woff2/"]):
        put("fuzz_asset_path", f"path{i}", path)

    model = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8"
    put("fuzz_archive", "model.tar", tar([tarfile.GNU_FORMAT, ("dir", model + "/", b""),
                                          ("file", model + "/encoder.int8.onnx", b"e" * 40),
                                          ("file", model + "/tokens.txt", b"a 0\nb 1\n")]))
    put("fuzz_archive", "pax_long_name.tar", tar([tarfile.PAX_FORMAT,
                                                  ("file", "./" + model + "/" + "d/" * 60 + "tokens.txt", b"x")]))
    put("fuzz_archive", "gnu_long_name.tar", tar([tarfile.GNU_FORMAT, ("file", model + "/" + "n" * 150, b"y")]))
    put("fuzz_archive", "symlink.tar", tar([tarfile.GNU_FORMAT, ("symlink", model, "/tmp"),
                                            ("file", model + "/tokens.txt", b"z")]))
    put("fuzz_archive", "hardlink.tar", tar([tarfile.GNU_FORMAT, ("file", "a", b"1"), ("hardlink", "b", "a")]))
    put("fuzz_archive", "dotdot.tar", tar([tarfile.USTAR_FORMAT, ("file", "x/../../escape", b"1")]))
    put("fuzz_archive", "absolute.tar", tar([tarfile.USTAR_FORMAT, ("file", "/tmp/absolute", b"1")]))
    put("fuzz_archive", "fifo.tar", tar([tarfile.USTAR_FORMAT, ("fifo", "pipe", b"")]))

    put("fuzz_hotkey_file", "default.json", '{\n  "combo": "CTRL+Space"\n}')
    put("fuzz_hotkey_file", "array.json", '["Shift + Alt + K"]')
    put("fuzz_hotkey_file", "other_keys.json", '{"version": 2, "combo": " ctrl+shift+keyk\u00a0", "x": [1]}')
    put("fuzz_hotkey_file", "twice.json", '{"combo": "CTRL+Space", "combo": "ALT+F5"}')
    put("fuzz_hotkey_file", "blank.json", '{"combo": " \u3000 "}')
    put("fuzz_hotkey_file", "not_text.json", '{"combo": 5}')

    for i, text in enumerate(["CTRL+Space", "ctrl + shift + keyk", "Shift + Alt + K", "CmdOrCtrl+Numpad7",
                              "SUPER+ArrowUp", "ALT+F12", "+", "CTRL++", "CTRL+A+B", "\u00a0Ctrl\u2003+\u3000Space",
                              "Control+Digit1", "Esc", "K"]):
        put("fuzz_shortcut", f"text{i}", text)

    with open(os.path.join(HERE, "..", "resources", "release", "models", "manifest.json"), "rb") as f:
        shipped = f.read()
    put("fuzz_manifest", "shipped.json", shipped)
    put("fuzz_manifest", "hostile_names.json", shipped.replace(b'"name": "silero_vad.onnx"', b'"name": "../../x"')
        .replace(b'"extract": true', b'"extract": true, "target_dir": "a/./b"'))
    put("fuzz_manifest", "duplicate_key.json", b'{"schema_version": 1, "schema_version": 2}')
    for i, name in enumerate(["a/b.onnx", "./a", "a/..", "/etc/passwd", "a//b", "a/./b", "", "..."]):
        put("fuzz_manifest", f"name{i}", name)


if __name__ == "__main__":
    main()
