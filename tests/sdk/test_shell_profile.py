import errno
import fcntl  # noqa: F401  (loaded before a forked child gives up root's rights; see outcomes_as)
import io  # noqa: F401  (as fcntl)
import os
import pathlib
import pickle
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

import pytest

from tests.child import run_python, run_python_short_of_memory
from tests.hostile import imports_cleanly, run_hostile
from valtrix.nimbra.sdk import shell_profile

LICENSE = "VALTRIX_LICENSE"


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """A throw-away home directory; the real one is never seen."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv(LICENSE, raising=False)
    assert os.path.expanduser("~") == str(home)
    return home


@pytest.fixture
def rc_files(monkeypatch):
    """Start-up file names of the test, read by the module at call time."""
    names = (".bashrc", ".zshrc", ".profile")
    monkeypatch.setattr(shell_profile, "BASH_FILE", names)
    return names


def write(path, text):
    path.write_bytes(text.encode("utf-8"))


def read(path):
    return path.read_bytes().decode("utf-8")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".tmp"))


def test_no_start_up_file_is_created(home):
    assert shell_profile.update_bash_file([LICENSE], "user:pass") is None
    assert list(home.iterdir()) == []
    assert LICENSE not in os.environ


def test_appends_export_line_to_existing_file(home):
    rc = home / shell_profile.BASH_FILE[0]
    write(rc, "alias ll='ls -l'\n")
    shell_profile.update_bash_file(variables=[LICENSE], value="user:pass")
    assert read(rc) == "alias ll='ls -l'\nexport VALTRIX_LICENSE=user:pass \n"
    assert LICENSE not in os.environ  # the process environment is not this function's business


@pytest.mark.parametrize(
    "value, written",
    [
        ("user:pass", "user:pass"),
        ("abcXYZ019@%+=:,./-_", "abcXYZ019@%+=:,./-_"),
        ("", "''"),
        ("a b", "'a b'"),
        ("it's", "'it'\\''s'"),
        ("'", "''\\'''"),
        ('say "hi"', "'say \"hi\"'"),
        ("$HOME", "'$HOME'"),
        ("a;b", "'a;b'"),
        ("用户:密码", "'用户:密码'"),
        (12345, "12345"),
        (3.5, "3.5"),
        (None, "None"),
    ],
)
def test_value_is_shell_quoted(home, value, written):
    rc = home / ".bashrc"
    write(rc, "")
    shell_profile.update_bash_file([LICENSE], value)
    assert read(rc) == "export VALTRIX_LICENSE=" + written + " \n"


SHELL_VALUES = [
    "user:pass",
    "user:p@ss w0rd",
    "it's",
    "''",
    'say "hi"',
    "$HOME",
    "${PATH}x",
    "a;touch pwned",
    "back\\slash\\n",
    "`touch pwned`",
    "$(touch pwned)",
    "a|b&c>d<e",
    "#not a comment",
    "!bang",
    "*",
    "~root",
    "-n",
    "\ttab  and  blanks ",
    "用户名:密码€",
    "",
]


@pytest.mark.parametrize("value", SHELL_VALUES)
def test_real_shell_reads_back_the_exact_value(home, value):
    rc = home / ".profile"
    write(rc, "export VALTRIX_LICENSE=stale \n")
    shell_profile.update_bash_file([LICENSE, "OTHER_NAME"], value)
    # A child shell reads the variable from its environment, which proves it was exported too.
    script = '. "$1" && exec sh -c \'printf "%s|%s" "$VALTRIX_LICENSE" "$OTHER_NAME"\''
    env = {"PATH": os.environ["PATH"], "HOME": str(home)}
    proc = subprocess.run(
        ["sh", "-c", script, "sh", str(rc)],
        check=False,
        cwd=home,
        env=env,
        capture_output=True,
        timeout=30,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode("utf-8") == value + "|" + value
    assert not (home / "pwned").exists()


def test_every_existing_file_is_updated_with_its_own_names(home, rc_files):
    bashrc, zshrc, profile = (home / n for n in rc_files)
    write(bashrc, "export VALTRIX_LICENSE=old \nexport OTHER=1\n")
    write(profile, "# profile\n")
    shell_profile.update_bash_file([LICENSE, "OTHER"], "u:p")
    assert read(bashrc) == "export VALTRIX_LICENSE=u:p \nexport OTHER=u:p \n"
    assert read(profile) == "# profile\nexport VALTRIX_LICENSE=u:p \nexport OTHER=u:p \n"
    assert not zshrc.exists()  # missing files are skipped, not created


def test_commented_out_line_is_replaced_too(home):
    rc = home / ".bashrc"
    write(rc, "export VALTRIX_LICENSE=old \nalias a=b\n# export VALTRIX_LICENSE=older\n")
    shell_profile.update_bash_file([LICENSE], "u:p")
    assert read(rc) == "export VALTRIX_LICENSE=u:p \nalias a=b\nexport VALTRIX_LICENSE=u:p \n"


def test_longer_name_does_not_match(home):
    rc = home / ".bashrc"
    write(rc, "export VALTRIX_LICENSE_X=1\n")
    shell_profile.update_bash_file([LICENSE], "u:p")
    assert read(rc) == "export VALTRIX_LICENSE_X=1\nexport VALTRIX_LICENSE=u:p \n"


def test_line_with_two_names_becomes_the_first_listed(home):
    rc = home / ".bashrc"
    write(rc, "export A=1; export B=2\n")
    shell_profile.update_bash_file(["B", "A"], "v")
    assert read(rc) == "export B=v \nexport A=v \n"


def test_name_listed_twice_is_written_once(home):
    # A repeated name gets one line: a second copy would export nothing new, and a long text passed
    # as the list (one name per character) must not append the value once per character.
    rc = home / ".bashrc"
    write(rc, "x=1\nexport B=old\n")
    shell_profile.update_bash_file(["A", "B", "A", "B"], "v")
    assert read(rc) == "x=1\nexport B=v \nexport A=v \n"
    shell_profile.update_bash_file("x" * 100_000, "y" * 100_000)
    assert read(rc).count("export x=") == 1


@pytest.mark.parametrize(
    "before, after",
    [
        ("a\r\nb\r\n", "a\nb\n"),
        ("a\rb\r", "a\nb\n"),
        ("a\nb", "a\nb"),  # nothing appended: the missing last line end stays missing
        ("", ""),
    ],
)
def test_empty_list_rewrites_with_lf(home, before, after):
    rc = home / ".bashrc"
    rc.write_bytes(before.encode())
    shell_profile.update_bash_file([], "ignored")
    assert rc.read_bytes() == after.encode()


def test_crlf_file_is_written_back_with_lf(home):
    rc = home / ".bashrc"
    rc.write_bytes(b"alias a=b\r\nexport VALTRIX_LICENSE=old\r\n# end\r\n")
    shell_profile.update_bash_file([LICENSE], "u:p")
    assert rc.read_bytes() == b"alias a=b\nexport VALTRIX_LICENSE=u:p \n# end\n"


@pytest.mark.parametrize(
    "before, after",
    [
        ("alias a=b", "alias a=b\nexport VALTRIX_LICENSE=u:p \n"),
        ("export VALTRIX_LICENSE=old", "export VALTRIX_LICENSE=u:p \n"),
    ],
)
def test_last_line_without_line_end(home, before, after):
    rc = home / ".bashrc"
    write(rc, before)
    shell_profile.update_bash_file([LICENSE], "u:p")
    assert read(rc) == after


def test_symlinked_dotfile_stays_a_link_and_its_target_is_updated(home, tmp_path):
    dotfiles = tmp_path / "dotfiles"
    dotfiles.mkdir()
    target = dotfiles / "bashrc"
    write(target, "# mine\n")
    os.chmod(target, 0o644)
    link = home / ".bashrc"
    link.symlink_to(target)
    shell_profile.update_bash_file([LICENSE], "u:p")
    assert link.is_symlink()
    assert os.readlink(link) == str(target)
    assert read(target) == "# mine\nexport VALTRIX_LICENSE=u:p \n"
    assert mode(target) == 0o644
    assert leftovers(home) == [] and leftovers(dotfiles) == []


def test_dangling_symlink_is_skipped(home, tmp_path):
    link = home / ".bashrc"
    link.symlink_to(tmp_path / "nowhere")
    shell_profile.update_bash_file([LICENSE], "u:p")
    assert link.is_symlink() and not (tmp_path / "nowhere").exists()


@pytest.mark.parametrize("umask", [0o022, 0o277, 0o000], ids=oct)
@pytest.mark.parametrize("kept", [0o644, 0o640, 0o600, 0o604, 0o4755], ids=oct)
def test_mode_is_kept_whatever_the_umask(home, umask, kept):
    # As open(file, "w") keeps it: the replacement file takes the old one's mode, set-user-ID bit included.
    rc = home / ".bashrc"
    write(rc, "# rc\n")
    os.chmod(rc, kept)
    old = os.umask(umask)
    try:
        shell_profile.update_bash_file([LICENSE], "u:secret")
    finally:
        os.umask(old)
    assert mode(rc) == kept
    assert read(rc) == "# rc\nexport VALTRIX_LICENSE=u:secret \n"
    assert leftovers(home) == []


@pytest.mark.parametrize(
    "variables, value, message",
    [
        (["BAD NAME"], "v", "not a shell variable name: 'BAD NAME'"),
        (["1ABC"], "v", "not a shell variable name: '1ABC'"),
        (["A-B"], "v", "not a shell variable name: 'A-B'"),
        ([""], "v", "not a shell variable name: ''"),
        (["A=B"], "v", "not a shell variable name: 'A=B'"),
        (["A;touch x"], "v", "not a shell variable name: 'A;touch x'"),
        (["ÄÖ"], "v", "not a shell variable name: 'ÄÖ'"),
        (["A\ud800"], "v", "not a shell variable name: 'A\\ud800'"),
        ([LICENSE, "$(id)"], "v", "not a shell variable name: '$(id)'"),
        ([12], "v", "not a shell variable name: '12'"),
        ([LICENSE], "u:p\nrm -rf ~", "the value for VALTRIX_LICENSE holds a line break or NUL"),
        ([LICENSE], "u:p\r", "the value for VALTRIX_LICENSE holds a line break or NUL"),
        ([LICENSE, "B"], "u\x00p", "the value for VALTRIX_LICENSE, B holds a line break or NUL"),
    ],
)
def test_refused_input_leaves_files_untouched(home, rc_files, variables, value, message):
    bashrc, profile = home / ".bashrc", home / ".profile"
    write(bashrc, "export VALTRIX_LICENSE=old \n")
    write(profile, "# profile\r\n")
    os.chmod(bashrc, 0o644)
    before = {p: (p.read_bytes(), os.stat(p).st_ino, mode(p)) for p in (bashrc, profile)}
    with pytest.raises(ValueError) as info:
        shell_profile.update_bash_file(variables, value)
    assert str(info.value).startswith(message)
    assert "rm -rf" not in str(info.value) and "u\x00p" not in str(info.value)
    assert {p: (p.read_bytes(), os.stat(p).st_ino, mode(p)) for p in (bashrc, profile)} == before
    assert sorted(p.name for p in home.iterdir()) == [".bashrc", ".profile"]


def test_unencodable_value_is_refused_before_any_file(home):
    rc = home / ".bashrc"
    write(rc, "# rc\n")
    secret = "s3cret\ud800pw"
    with pytest.raises(
        ValueError, match="the value for VALTRIX_LICENSE is not valid UTF-8"
    ) as info:
        shell_profile.update_bash_file([LICENSE], secret)
    # Neither the error nor anything chained to it carries the value.
    assert not isinstance(info.value, UnicodeError)
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert "s3cret" not in repr(info.value.args)
    assert read(rc) == "# rc\n"


def test_encoder_error_other_than_a_surrogate_reaches_the_caller(home):
    # Only the surrogate's UnicodeEncodeError is the refusal above; a MemoryError of the encoder
    # stays one, and no file is touched.
    write(home / ".bashrc", "# rc\n")
    proc = run_python_short_of_memory(
        """
        from valtrix.nimbra.sdk import shell_profile
        shell_profile.BASH_FILE = (".bashrc",)
        value = "\\xe9" * 40_000_000  # 40 MB as Latin-1 text: its UTF-8 takes 80 MB more
        short_of_memory()
        try:
            shell_profile.update_bash_file(["VALTRIX_LICENSE"], value)
        except MemoryError:
            print("MemoryError")
        """
    )
    assert (proc.returncode, proc.stdout) == (0, "MemoryError\n"), proc.stderr
    assert read(home / ".bashrc") == "# rc\n"
    assert sorted(p.name for p in home.iterdir()) == [".bashrc"]


def test_directory_in_place_of_a_later_file(home, rc_files):
    bashrc, zshrc, profile = (home / n for n in rc_files)
    write(bashrc, "# bash\n")
    zshrc.mkdir()
    write(profile, "# profile\n")
    with pytest.raises(IsADirectoryError):
        shell_profile.update_bash_file([LICENSE], "u:p")
    assert read(bashrc) == "# bash\nexport VALTRIX_LICENSE=u:p \n"
    assert read(profile) == "# profile\n"  # not reached
    assert leftovers(home) == []


def test_undecodable_file_stops_the_update_and_stays_as_it_was(home, rc_files):
    bashrc, zshrc = home / ".bashrc", home / ".zshrc"
    write(bashrc, "# bash\n")
    old = b"export VALTRIX_LICENSE=olduser:oldpw \n# \xff\xfe not utf-8\n"
    zshrc.write_bytes(old)
    with pytest.raises(ValueError, match="is not UTF-8 text") as info:
        shell_profile.update_bash_file([LICENSE], "u:p")
    # The error names the file and holds none of its bytes (the old account line among them).
    assert str(zshrc) in str(info.value)
    assert not isinstance(info.value, UnicodeError)
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert "oldpw" not in repr(info.value.args)
    assert read(bashrc) == "# bash\nexport VALTRIX_LICENSE=u:p \n"
    assert zshrc.read_bytes() == old
    assert leftovers(home) == []


class FailingOs:
    """The os module, except that one operation fails from its n-th call on."""

    def __init__(self, name, from_call):
        self.name, self.from_call, self.count = name, from_call, 0

    def __getattr__(self, attr):
        real = getattr(os, attr)
        if attr != self.name:
            return real

        def failing(*args):
            self.count += 1
            if self.count >= self.from_call:
                raise OSError(28, "No space left on device")
            return real(*args)

        return failing


@pytest.mark.parametrize("operation", ["fsync", "chmod", "replace"])
def test_failure_while_writing_leaves_the_old_file_whole(home, rc_files, monkeypatch, operation):
    bashrc, _, profile = (home / n for n in rc_files)
    write(bashrc, "# bash\n")
    write(profile, "# profile\nexport VALTRIX_LICENSE=old \n")
    fake = FailingOs(operation, from_call=2)
    monkeypatch.setattr(shell_profile, "os", fake)
    with pytest.raises(OSError, match="No space left on device"):
        shell_profile.update_bash_file([LICENSE], "u:p")
    assert fake.count == 2
    assert read(bashrc) == "# bash\nexport VALTRIX_LICENSE=u:p \n"
    assert read(profile) == "# profile\nexport VALTRIX_LICENSE=old \n"
    assert leftovers(home) == []


def test_home_is_expanded_at_call_time(home, tmp_path, monkeypatch):
    other = tmp_path / "other_home"
    other.mkdir()
    write(other / ".bashrc", "")
    write(home / ".bashrc", "")
    monkeypatch.setenv("HOME", str(other))
    shell_profile.update_bash_file([LICENSE], "u:p")
    assert read(other / ".bashrc") == "export VALTRIX_LICENSE=u:p \n"
    assert read(home / ".bashrc") == ""


def test_non_text_name_goes_by_its_str_form(home):
    class Name:
        def __str__(self):
            return "MY_VAR"

    write(home / ".bashrc", "export MY_VAR=1\n")
    shell_profile.update_bash_file([Name()], "2")
    assert read(home / ".bashrc") == "export MY_VAR=2 \n"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (
            (),
            {},
            "update_bash_file() missing 2 required positional arguments: 'variables' and 'value'",
        ),
        (([LICENSE],), {}, "update_bash_file() missing 1 required positional argument: 'value'"),
        (
            ([LICENSE], "v", 1),
            {},
            "update_bash_file() takes 2 positional arguments but 3 were given",
        ),
        (
            ([LICENSE], "v"),
            {"other": 1},
            "update_bash_file() got an unexpected keyword argument 'other'",
        ),
    ],
)
def test_arity(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        shell_profile.update_bash_file(*args, **kwargs)
    assert str(info.value) == message


def test_module_globals():
    assert shell_profile.os is os
    from valtrix.nimbra.sdk.const import BASH_FILE

    assert shell_profile.BASH_FILE is BASH_FILE
    assert shell_profile.update_bash_file.__module__ == "valtrix.nimbra.sdk.shell_profile"


def test_imports_cleanly():
    assert imports_cleanly("valtrix.nimbra.sdk.shell_profile").returncode == 0


def test_import_fails_without_the_sdk_constants():
    proc = imports_cleanly("valtrix.nimbra.sdk.shell_profile", missing="valtrix.nimbra.sdk.const")
    assert proc.returncode != 0
    assert "ModuleNotFoundError: valtrix.nimbra.sdk.const" in proc.stderr


def test_hostile_inputs(home):
    write(home / ".bashrc", "# rc\n")
    setup = f"import os\nos.environ['HOME'] = {str(home)!r}\n"
    run_hostile("valtrix.nimbra.sdk.shell_profile", ["update_bash_file"], setup=setup)
    assert (home / ".bashrc").exists()


def test_owner_and_group_of_the_old_file_are_kept(home, monkeypatch):
    # The replacement file is made by the running account; it gets the old file's owner and group.
    rc = home / ".bashrc"
    write(rc, "# rc\n")
    st = os.stat(rc)
    owner = (st.st_uid + 1000, st.st_gid + 1000)
    real_stat, given = os.stat, []

    def stat_(path, *args, **kwargs):
        result = real_stat(path, *args, **kwargs)
        if str(path) == str(rc):
            fields = list(result)
            fields[4:6] = owner
            return os.stat_result(fields)
        return result

    class Os:
        def __getattr__(self, attr):
            return {"stat": stat_, "chown": lambda path, uid, gid: given.append((uid, gid))}.get(
                attr, getattr(os, attr)
            )

    monkeypatch.setattr(shell_profile, "os", Os())
    shell_profile.update_bash_file([LICENSE], "u:p")
    assert given == [owner]
    assert read(rc) == "# rc\nexport VALTRIX_LICENSE=u:p \n"


def test_owner_change_refused_by_the_system_still_updates(home, monkeypatch):
    rc = home / ".bashrc"
    write(rc, "# rc\n")

    class Os:
        def __getattr__(self, attr):
            if attr == "stat":
                return lambda p: (
                    os.stat_result(list(os.stat(p))[:4] + [12345, 12345] + list(os.stat(p))[6:])
                    if str(p) == str(rc)
                    else os.stat(p)
                )
            if attr == "chown":

                def refuse(*args):
                    raise PermissionError(1, "Operation not permitted")

                return refuse
            return getattr(os, attr)

    monkeypatch.setattr(shell_profile, "os", Os())
    shell_profile.update_bash_file([LICENSE], "u:p")
    assert read(rc) == "# rc\nexport VALTRIX_LICENSE=u:p \n"
    assert leftovers(home) == []


@pytest.mark.parametrize("error, passes", [(AttributeError, False), (RuntimeError, True)])
def test_looking_up_chown_counts_only_attribute_error_as_missing(home, monkeypatch, error, passes):
    # As hasattr: a platform without chown keeps the running account as owner; any other error of the
    # lookup is the caller's to see.
    rc = home / ".bashrc"
    write(rc, "# rc\n")

    class Os:
        def __getattr__(self, attr):
            if attr == "chown":
                raise error("chown lookup")
            return getattr(os, attr)

    monkeypatch.setattr(shell_profile, "os", Os())
    if passes:
        with pytest.raises(error, match="chown lookup"):
            shell_profile.update_bash_file([LICENSE], "u:p")
    else:
        shell_profile.update_bash_file([LICENSE], "u:p")
        assert read(rc) == "# rc\nexport VALTRIX_LICENSE=u:p \n"
    assert leftovers(home) == []


# What a start-up file of each kind undergoes, beside the documented steps written in Python with
# open() reading and writing the file: its kind, links, mode, owner and text end as open() leaves them.


def part_lines(lines, variables, value):
    """The documented per-file rewrite, for values that need no quoting."""
    rewritten = set()

    def update_bash(line):
        for name in variables:
            if f"export {name}=" in line:
                rewritten.add(name)
                return f"export {name}={value} \n"
        return line

    new_lines = [update_bash(line) for line in lines]
    return new_lines + [f"export {n}={value} \n" for n in variables if n not in rewritten]


def part_update(variables, value):
    """The documented update in Python, open() reading and writing each file."""
    home = os.path.expanduser("~")
    for entry in shell_profile.BASH_FILE:
        path = os.path.join(home, entry)
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf8") as f:
            lines = f.readlines()
        new_lines = part_lines(lines, variables, value)
        with open(path, "w", encoding="utf8") as f:
            f.writelines(new_lines)


def snapshot(home):
    """What each entry under `home` is: its kind, link text, mode, links, owner, device and bytes."""
    seen = {}
    for path in sorted(home.rglob("*")):
        st = os.lstat(path)
        entry = {
            "kind": stat.S_IFMT(st.st_mode),
            "mode": stat.S_IMODE(st.st_mode),
            "links": st.st_nlink,
            "owner": (st.st_uid, st.st_gid),
        }
        if stat.S_ISLNK(st.st_mode):
            entry["to"] = os.readlink(path)
        elif stat.S_ISREG(st.st_mode):
            entry["bytes"] = path.read_bytes()
        elif stat.S_ISCHR(st.st_mode):
            entry["device"] = st.st_rdev
        seen[str(path.relative_to(home))] = entry
    return seen


def outcome(home, call):
    """None, or the error of `call` as (type, errno, file name within `home`)."""
    os.environ["HOME"] = str(home)
    try:
        call([LICENSE], "u:p")
    except Exception as e:  # noqa: BLE001 - every error is part of the outcome compared
        filename = getattr(e, "filename", None)
        where = os.path.relpath(filename, home) if filename else None
        return (type(e).__name__, getattr(e, "errno", None), where)
    return None


def outcomes_as(ids, runs):
    """outcome() of each (home, call), in a forked child that holds the user and group ids `ids`
    (None: the test's own). A child that gives up root's rights can read no library any more (the
    interpreter's lies in root's home), so it runs only what this process has already loaded."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        status = 1
        try:
            os.close(read_end)
            if ids is not None:
                os.setgroups([])
                os.setgid(ids[1])
                os.setuid(ids[0])
            data = pickle.dumps([outcome(home, call) for home, call in runs])
            while data:
                data = data[os.write(write_end, data) :]
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0 and data, "the child that runs the updates failed"
    return pickle.loads(data)


NOBODY = (65534, 65534)


def accounts(who):
    """(the ids the update runs as, or None for the test's own; the ids of another account's file).
    Only root can run as another account or give a file away: a test run by any other account runs as
    itself, and its "other account" is itself too."""
    if os.geteuid() != 0:
        own = (os.geteuid(), os.getegid())
        return None, own
    if who == "caller":
        return None, NOBODY
    # A file of root's in the unprivileged account's group, so that the group may write it.
    return NOBODY, (0, NOBODY[1])


def own(path, ids):
    if os.geteuid() == 0:
        os.lchown(path, *ids)


def made_file(path, text, file_mode, ids):
    write(path, text)
    os.chmod(path, file_mode)
    own(path, ids)


def made_folder(path, ids, folder_mode=0o755):
    path.mkdir()
    own(path, ids)
    os.chmod(path, folder_mode)


def made_link(path, to, ids):
    path.symlink_to(to)
    own(path, ids)


def device_behind_link(home, me, other):
    # A null device node made in the home directory, as a start-up file switched off by a link to
    # /dev/null. Only root may make one; any other account links to the real /dev/null, which it cannot
    # replace, so a faulty build fails the test without harming the machine.
    made_folder(home / "dev", me)
    try:
        os.mknod(home / "dev" / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        assert os.geteuid() != 0, "root may not make device nodes here"
        made_link(home / ".bashrc", "/dev/null", me)
        return
    os.chmod(home / "dev" / "null", 0o666)
    own(home / "dev" / "null", me)
    made_link(home / ".bashrc", "dev/null", me)


def hard_link(home, me, other):
    made_folder(home / "dotfiles", me)
    made_file(home / "dotfiles" / "bashrc", "# shared\n", 0o644, me)
    os.link(home / "dotfiles" / "bashrc", home / ".bashrc")


def group_readable(home, me, other):
    made_file(home / ".bashrc", "# rc\n", 0o640, me)


def link_to_group_readable(home, me, other):
    made_folder(home / "dotfiles", me)
    made_file(home / "dotfiles" / "bashrc", "# rc\n", 0o640, me)
    made_link(home / ".bashrc", "dotfiles/bashrc", me)


def read_only(home, me, other):
    made_file(home / ".bashrc", "export VALTRIX_LICENSE=old \n", 0o444, me)


def another_accounts_file(home, me, other):
    made_file(home / ".bashrc", "# theirs\n", 0o664, other)


def link_into_closed_folder(home, me, other):
    # The file may be written, its folder takes no new file.
    made_folder(home / "dotfiles", me)
    made_file(home / "dotfiles" / "bashrc", "# rc\n", 0o644, me)
    os.chmod(home / "dotfiles", 0o555)
    made_link(home / ".bashrc", "dotfiles/bashrc", me)


# (build, the error an unprivileged caller gets, as open() raises it)
KINDS = {
    "device behind a link": (device_behind_link, None),
    "hard link": (hard_link, None),
    "mode 0640": (group_readable, None),
    "link to mode 0640": (link_to_group_readable, None),
    "read-only": (read_only, ("PermissionError", errno.EACCES, ".bashrc")),
    "another account's file": (another_accounts_file, None),
    "link into a closed folder": (link_into_closed_folder, None),
}


@pytest.fixture
def open_homes():
    """Two home directories that an unprivileged account can reach: the twin's and ours."""
    top = tempfile.mkdtemp(prefix="nimbra-homes-")
    os.chmod(top, 0o755)
    homes = (pathlib.Path(top) / "twin", pathlib.Path(top) / "ours")
    yield homes
    for folder, _, _ in os.walk(top):
        os.chmod(folder, 0o755)
    shutil.rmtree(top)


@pytest.mark.parametrize("who", ["caller", "unprivileged"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_each_kind_of_file_ends_as_open_leaves_it(open_homes, monkeypatch, who, kind):
    build, unprivileged_error = KINDS[kind]
    runs_as, other = accounts(who)
    me = runs_as or (os.geteuid(), os.getegid())
    monkeypatch.setattr(shell_profile, "BASH_FILE", (".bashrc", ".profile"))
    for home in open_homes:
        made_folder(home, me)
        build(home, me, other)
        made_file(home / ".profile", "# profile\n", 0o644, me)
    twin_home, our_home = open_homes
    twin, ours = outcomes_as(
        runs_as, [(twin_home, part_update), (our_home, shell_profile.update_bash_file)]
    )
    assert ours == twin
    assert snapshot(our_home) == snapshot(twin_home)
    unprivileged = runs_as is not None or os.geteuid() != 0
    assert ours == (unprivileged_error if unprivileged else None)
    # The call got through every file, or stopped at the first with nothing written after it.
    updated = "# profile\nexport VALTRIX_LICENSE=u:p \n"
    assert read(our_home / ".profile") == ("# profile\n" if ours else updated)


@pytest.mark.parametrize("link", [False, True], ids=["fifo", "link to a fifo"])
def test_fifo_is_refused_at_once_and_stays(home, link):
    # open() would wait for a second process to open the FIFO; the update refuses it without waiting,
    # before a byte moves and without opening it: a writer waiting at its other end keeps waiting. The
    # update runs in a child process, so that a build that waits fails by its time limit.
    (home / ".profile").write_text("# profile\n")
    fifo = home / ("pipe" if link else ".bashrc")
    os.mkfifo(fifo)
    if link:
        (home / ".bashrc").symlink_to("pipe")
    (home / ".zshrc").write_text("# zsh\n")
    opened = []
    waiting = threading.Thread(
        target=lambda: opened.append(os.open(fifo, os.O_WRONLY)), daemon=True
    )
    waiting.start()
    try:
        proc = run_python(
            f"""
            import os
            os.environ["HOME"] = {str(home)!r}
            from valtrix.nimbra.sdk import shell_profile
            shell_profile.BASH_FILE = (".profile", ".bashrc", ".zshrc")
            try:
                shell_profile.update_bash_file(["VALTRIX_LICENSE"], "u:p")
            except OSError as e:
                print(type(e).__name__, e.errno, repr(e.strerror), e.filename)
            """,
            timeout=60,
        )
        waiting.join(1)
        still_waiting = waiting.is_alive()
    finally:
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # lets the writer go
        waiting.join(10)
        for fd in [reader, *opened]:
            os.close(fd)
    assert proc.returncode == 0, proc.stderr
    bashrc = home / ".bashrc"
    assert (
        proc.stdout == f"OSError {errno.EINVAL} 'Not a regular file or character device' {bashrc}\n"
    )
    assert still_waiting
    assert stat.S_ISFIFO(os.stat(bashrc).st_mode) and bashrc.is_symlink() == link
    assert read(home / ".profile") == "# profile\nexport VALTRIX_LICENSE=u:p \n"
    assert read(home / ".zshrc") == "# zsh\n"  # not reached
    assert leftovers(home) == []


WRITER = """
import os
import sys

home, writer, rounds, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
os.environ["HOME"] = home
from valtrix.nimbra.sdk import shell_profile

shell_profile.BASH_FILE = (".bashrc",)
for round_ in range(rounds):
    print("ready", flush=True)
    sys.stdin.readline()
    for i in range(count):
        shell_profile.update_bash_file([f"R{round_}W{writer}N{i}"], "v")
"""


@pytest.mark.parametrize("kind", ["regular", "link", "hard link"])
def test_concurrent_updates_keep_every_line(home, kind):
    # Four processes updating at once, in rounds, each adding its own variables: every line is kept,
    # as each update reads the file only once the one before it has written.
    rounds, writers, count = 5, 4, 20
    rc = home / ".bashrc"
    if kind == "regular":
        write(rc, "# rc\n")
        names_of_file = [rc]
    else:
        (home / "dotfiles").mkdir()
        target = home / "dotfiles" / "bashrc"
        write(target, "# rc\n")
        if kind == "link":
            rc.symlink_to(target)
        else:
            os.link(target, rc)
        names_of_file = [rc, target]
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, str(home), str(w), str(rounds), str(count)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for w in range(writers)
    ]
    try:
        for _ in range(rounds):
            for proc in procs:
                assert proc.stdout.readline() == "ready\n", proc.stderr.read()
            for proc in procs:  # all are ready: they start together
                proc.stdin.write("go\n")
                proc.stdin.flush()
        for proc in procs:
            _, err = proc.communicate(timeout=120)
            assert proc.returncode == 0, err
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    expected = ["# rc\n"] + [
        f"export R{r}W{w}N{i}=v \n"
        for r in range(rounds)
        for w in range(writers)
        for i in range(count)
    ]
    for name in names_of_file:
        lines = read(name).splitlines(keepends=True)
        assert lines[0] == "# rc\n" and sorted(lines) == sorted(expected)
    if kind == "hard link":
        assert os.stat(rc).st_nlink == 2 and os.path.samefile(rc, names_of_file[1])
    assert rc.is_symlink() == (kind == "link")
    assert leftovers(home) == [] and leftovers(names_of_file[-1].parent) == []
