#include "support/FakeTools.h"

#include <QDir>
#include <QFile>

namespace velvora::test {

QString writeScript(const QString& folder, const QString& name, const QString& body)
{
    QDir().mkpath(folder);
    // The script lands inside the folder: folder "/tmp/x" and name "ffmpeg" give "/tmp/x/ffmpeg".
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    // Truncate keeps no part of an older, longer script at the same path. ADD_FAILURE marks the
    // test failed without aborting it, so the steps below still run.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        ADD_FAILURE() << "cannot write " << path.toStdString();
    // The shebang lets the system run the file through /bin/sh when it is executed directly.
    file.write(QByteArrayLiteral("#!/bin/sh\n") + body.toUtf8());
    file.close();
    // The owner may read, write and run the script and the group may read and run it; others get
    // no access.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::ExeGroup);
    return path;
}

// Both the old value and whether the variable was set are kept, because qgetenv returns an empty
// array both for an unset variable and for one set to empty.
ScopedEnvironmentVariable::ScopedEnvironmentVariable(
    const char* name, const std::optional<QByteArray>& value)
    : name_(name)
    , previous_(qgetenv(name))
    , hadPrevious_(qEnvironmentVariableIsSet(name))
{
    // An engaged optional sets the variable even when it holds an empty array; only nullopt
    // removes it.
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    // Brings back the state seen at construction: the old value if it was set then, otherwise
    // removes whatever was set meanwhile.
    if (hadPrevious_)
        qputenv(name_.constData(), previous_);
    else
        qunsetenv(name_.constData());
}

QString writeFakePython(const QString& folder, const QString& name)
{
    // The script dispatches on its leading arguments: -m with venv, pip or demucs, -c with an
    // exact Python snippet, or a path ending in analyze.py, and anything else prints failed and
    // exits 9. finish exits 0 for an unset or zero code and otherwise fails with it, so
    // FAKE_PIP_EXIT_2=3 prints "pip step 2", then "failed", and exits 3. With --clear, shift moves
    // the folder into $3 so the venv lines after see it where they do without the flag. The demucs
    // branch takes the output folder from the fourth argument and the device from the eighth.
    return writeScript(folder, name, QStringLiteral(R"SH(
[ -n "$FAKE_CALLS" ] && printf '%s\n' "$*" >> "$FAKE_CALLS"
fail() { echo "failed"; exit "$1"; }
finish() { [ "${1:-0}" = 0 ] && exit 0; fail "$1"; }
case "$1" in
-m)
    case "$2" in
    venv)
        # As the real module: "--clear" empties what the path leads to, also through a link.
        [ "$3" = --clear ] && { shift; find "$3/" -mindepth 1 -maxdepth 1 -exec rm -rf {} +; }
        echo "venv $3"
        [ "${FAKE_VENV_EXIT:-0}" = 0 ] || fail "$FAKE_VENV_EXIT"
        mkdir -p "$3/bin" && cp "$FAKE_VENV_PYTHON" "$3/bin/python" && chmod +x "$3/bin/python"
        exit $? ;;
    pip)
        if [ "$3" = --version ]; then
            [ -e "$(dirname "$0")/no-pip" ] && { echo "No module named pip" >&2; exit 1; }
            echo "pip 24.0"; exit 0
        fi
        case "$4" in
        --upgrade) echo "pip step 1"; finish "$FAKE_PIP_EXIT_1" ;;
        demucs)
            echo "pip step 2"
            [ -n "$FAKE_PIP_ERROR_2" ] && printf '%s\n' "$FAKE_PIP_ERROR_2" >&2
            finish "$FAKE_PIP_EXIT_2" ;;
        beat-this) echo "pip step 3"; finish "$FAKE_PIP_EXIT_3" ;;
        esac
        fail 9 ;;
    demucs)
        out="$4"; device="$8"
        echo "demucs on $device"
        [ -n "$FAKE_DEMUCS_ENV" ] && printf '%s\n' "$PATH" >> "$FAKE_DEMUCS_ENV"
        if [ "$device" = cuda ]; then code="${FAKE_DEMUCS_EXIT_CUDA:-0}"; else code="${FAKE_DEMUCS_EXIT_CPU:-0}"; fi
        if [ "$code" != 0 ]; then printf ' 30%%|#\ndemucs %s failed\n' "$device" >&2; exit "$code"; fi
        printf ' 12%%|###  | %s\n' "$device" >&2
        dir="$out/htdemucs"
        [ -n "$FAKE_DEMUCS_SUBDIR" ] && dir="$dir/$FAKE_DEMUCS_SUBDIR"
        mkdir -p "$dir"
        for stem in drums bass vocals other; do
            [ "$stem" = "$FAKE_DEMUCS_SKIP" ] || echo "$stem $device" > "$dir/$stem.mp3"
        done
        printf '100%%|#####| %s\n' "$device" >&2
        exit 0 ;;
    esac
    fail 9 ;;
-c)
    case "$2" in
    "import demucs, beat_this") echo "import test"; finish "$FAKE_IMPORT_EXIT" ;;
    "import torch; print('cuda' if torch.cuda.is_available() else 'cpu')")
        [ "${FAKE_TORCH_EXIT:-0}" = 0 ] || { echo "No module named torch" >&2; exit "$FAKE_TORCH_EXIT"; }
        printf '%s\n' "${FAKE_TORCH_DEVICE:-cpu}"; exit 0 ;;
    "import certifi; print(certifi.where())")
        [ "${FAKE_CERTIFI_EXIT:-0}" = 0 ] || fail "$FAKE_CERTIFI_EXIT"
        printf '%s\n' "$FAKE_CERTIFI"; exit 0 ;;
    "from demucs"*|"from beat_this"*)
        echo "model download"
        [ -n "$FAKE_MODEL_ENV" ] && printf '%s|%s|%s\n' "$SSL_CERT_FILE" "$REQUESTS_CA_BUNDLE" "$PATH" >> "$FAKE_MODEL_ENV"
        finish "$FAKE_MODEL_EXIT" ;;
    esac
    fail 9 ;;
*analyze.py)
    [ -n "$FAKE_ANALYSIS_ARGS" ] && printf '%s %s\n' "$#" "$*" >> "$FAKE_ANALYSIS_ARGS"
    printf '%s' "$FAKE_ANALYSIS_OUTPUT"
    echo "analysis messages" >&2
    exit "${FAKE_ANALYSIS_EXIT:-0}" ;;
esac
fail 9
)SH"));
}

// The fixed name ffmpeg lets a lookup by that name in the folder find the script.
QString writeFakeConverter(const QString& folder)
{
    // The empty loop leaves last holding the final argument, and ${last#file:} strips a leading
    // "file:", so "file:/tmp/out.wav" writes "/tmp/out.wav". No file is written when the exit code
    // is non-zero or FAKE_CONVERT_NOFILE is non-empty, and the stderr text goes out without an
    // added newline.
    return writeScript(folder, QStringLiteral("ffmpeg"), QStringLiteral(R"SH(
for last in "$@"; do :; done
[ -n "$FAKE_CONVERT_STDERR" ] && printf '%s' "$FAKE_CONVERT_STDERR" >&2
[ -z "$FAKE_CONVERT_NOFILE" ] && [ "${FAKE_CONVERT_EXIT:-0}" = 0 ] && echo "RIFF" > "${last#file:}"
exit "${FAKE_CONVERT_EXIT:-0}"
)SH"));
}

} // namespace velvora::test
