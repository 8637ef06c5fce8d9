#include "agent/jobcli/JobOptions.h"

#include <cctype>

#include "jobstore/KeyText.h"
#include "jobstore/Settings.h"
#include "s3/S3Location.h"

namespace quendel::jobcli {

namespace {

constexpr long kMaxKeepDays = 36500;

// An s3:// destination names a prefix: each of its parts a name, none empty, "." or "..", which
// object stores keep as they are and a sweep or a restore would read as another place.
Status CheckS3Destination(const std::string& url) {
    s3::S3Location location;
    if (Status parsed = s3::ParseS3Url(url, &location); !parsed.ok()) return parsed;
    const std::string afterBucket = url.substr(5 + location.bucket.size());
    std::string prefix = afterBucket;
    if (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
    if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (prefix.empty()) return Status::Ok();
    size_t start = 0;
    while (start <= prefix.size()) {
        size_t slash = prefix.find('/', start);
        if (slash == std::string::npos) slash = prefix.size();
        const std::string part = prefix.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") {
            return Status::Error("the destination " + url +
                                 " must name its prefix without empty, \".\" or \"..\" parts");
        }
        start = slash + 1;
    }
    return Status::Ok();
}

// A folder destination is absolute: the agent runs from a scheduler in a directory of its own,
// where a relative one would lead elsewhere. On a storage server a Windows-form path (D:\x)
// names a folder below its root as well.
Status CheckFolderDestination(const std::string& dir, bool onStorageServer) {
    if (dir.front() == '/') return Status::Ok();
    const bool drive = dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) &&
                       dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/');
    if (onStorageServer && drive) return Status::Ok();
    return Status::Error("the destination " + dir + " must be an absolute path (starting with /)");
}

Status ApplyBackupOption(const std::string& option, ArgCursor& args, SQLJOB_PARAM& job,
                         bool* taken) {
    *taken = true;
    std::string value;
    if (option == "--level") {
        size_t level = 0;
        Status status = args.TakeValue(option, &value);
        if (status.ok()) status = ParseChoice("--level", value, {"full", "diff"}, &level);
        if (!status.ok()) return status;
        job.backuplevel = level == 0 ? kFullBackup : kDifferentialBackup;
    } else if (option == "--compress") {
        long level = 0;
        // The range of the job's codec is checked once every option is in (CheckJobComplete).
        Status status = args.TakeValue(option, &value);
        if (status.ok())
            status = ParseNumber("--compress", value, 0, MaxCompressLevel(kCodecZstd), &level);
        if (!status.ok()) return status;
        job.compress = true;
        job.compresslevel = static_cast<int32_t>(level);
    } else if (option == "--codec") {
        size_t codec = 0;
        Status status = args.TakeValue(option, &value);
        if (status.ok()) status = ParseChoice("--codec", value, {"zlib", "zstd"}, &codec);
        if (!status.ok()) return status;
        job.codec = codec == 0 ? kCodecZlib : kCodecZstd;
    } else if (option == "--no-compress") {
        job.compress = false;
    } else if (option == "--encrypt") {
        size_t cipher = 0;
        Status status = args.TakeValue(option, &value);
        if (status.ok())
            status =
                ParseChoice("--encrypt", value, {"tea", "aes128", "aes192", "aes256"}, &cipher);
        if (!status.ok()) return status;
        job.encrypt = true;
        job.encrypttype = cipher == 0 ? 0 : 1;
        job.encryptbits = cipher == 3 ? 2 : cipher == 2 ? 1 : 0;
    } else if (option == "--no-encrypt") {
        job.encrypt = false;
    } else if (option == "--password-file") {
        std::string password, keyText;
        Status status = args.TakeValue(option, &value);
        if (status.ok())
            // Format-2 sets take the whole password up to 1024 bytes; format 1 at most 31.
            status = ReadPasswordFile("set password", value,
                                      AgentSettings().BackupSetFormat() == 1 ? kMaxKeyTextPassword
                                                                             : kMaxLongKeyTextPassword,
                                      &password);
        if (!status.ok()) return status;
        EncodeKeyText(password, &keyText);
        job.encryptpwd = keyText;
    } else if (option == "--logical") {
        Status status = args.TakeValue(option, &value);
        if (status.ok()) status = CheckText("--logical", value, 128, false);
        if (!status.ok()) return status;
        job.logicalnamelist.push_back(value);
    } else if (option == "--keepdays") {
        long days = 0;
        Status status = args.TakeValue(option, &value);
        if (status.ok()) status = ParseNumber("--keepdays", value, 0, kMaxKeepDays, &days);
        if (!status.ok()) return status;
        job.autodelete = days != 0;
        job.keepdays = static_cast<int32_t>(days);
    } else if (option == "--destdir") {
        Status status = args.TakeValue(option, &value);
        if (status.ok()) status = CheckText("--destdir", value, 1024, false);
        if (!status.ok()) return status;
        job.destdir = value;
    } else if (option == "--database") {
        Status status = args.TakeValue(option, &value);
        if (status.ok()) status = CheckText("--database", value, kMaxDatabaseName, false);
        if (!status.ok()) return status;
        job.databasename = value;
    } else {
        *taken = false;
    }
    return Status::Ok();
}

Status ApplyStorageOption(const std::string& option, ArgCursor& args, SQLJOB_PARAM& job,
                          bool* taken) {
    *taken = true;
    std::string value;
    if (option == "--depot") {
        if (args.Remaining() < 3) return Status::Error("--depot needs HOST PORT USER");
        const std::string host = args.Take();
        const std::string port = args.Take();
        const std::string user = args.Take();
        Status status = CheckText("the storage server's host", host, kMaxHostName, false);
        if (status.ok()) status = ParsePort("the storage server's port", port, &job.port);
        if (status.ok()) status = CheckText("the storage user", user, kMaxUserName, false);
        if (!status.ok()) return status;
        // The storage protocol sends blanks in its own way and no host name holds one: a blank
        // here is a slip that would fail every run.
        if (host.find(' ') != std::string::npos)
            return Status::Error("the storage server's host must not hold a blank");
        if (user.find(' ') != std::string::npos)
            return Status::Error("the storage user must not hold a blank");
        job.localmachine = false;
        job.remotehost = host;
        job.username = user;
    } else if (option == "--local") {
        job.localmachine = true;
    } else if (option == "--storage-password-file") {
        Status status = args.TakeValue(option, &value);
        if (status.ok())
            status =
                ReadPasswordFile("storage password", value, kMaxStoragePassword, &job.password);
        if (!status.ok()) return status;
    } else {
        *taken = false;
    }
    return Status::Ok();
}

Status ApplyMailOption(const std::string& option, ArgCursor& args, SQLJOB_PARAM& job, bool* taken) {
    *taken = true;
    std::string value;
    if (option == "--no-mail") {
        job.useemail = false;
        return Status::Ok();
    }
    if (option == "--mail-attach-log") {
        job.mailattachlog = true;
        return Status::Ok();
    }
    if (option == "--no-mail-attach-log") {
        job.mailattachlog = false;
        return Status::Ok();
    }
    if (option.rfind("--mail", 0) != 0) {
        *taken = false;
        return Status::Ok();
    }
    if (option == "--mail-server") {
        Status status = args.TakeValue(option, &value);
        if (status.ok()) status = CheckText("--mail-server", value, kMaxHostName, false);
        if (!status.ok()) return status;
        job.mailserver = value;
    } else if (option == "--mail-port") {
        Status status = args.TakeValue(option, &value);
        if (status.ok()) status = ParsePort("--mail-port", value, &job.mailport);
        if (!status.ok()) return status;
    } else if (option == "--mail-account") {
        Status status = args.TakeValue(option, &value);
        if (status.ok()) status = CheckText("--mail-account", value, kMaxUserName, true);
        if (!status.ok()) return status;
        job.mailaccount = value;
    } else if (option == "--mail-password-file") {
        Status status = args.TakeValue(option, &value);
        if (status.ok())
            status = ReadPasswordFile("mail password", value, kMaxUserName, &job.mailpassword);
        if (!status.ok()) return status;
    } else if (option == "--mail-to") {
        Status status = args.TakeValue(option, &value);
        if (status.ok()) status = CheckMailAddresses("--mail-to", value);
        if (!status.ok()) return status;
        job.mailto = value;
    } else if (option == "--mail-cc") {
        Status status = args.TakeValue(option, &value);
        if (status.ok() && !value.empty()) status = CheckMailAddresses("--mail-cc", value);
        if (!status.ok()) return status;
        job.mailcc = value;
    } else if (option == "--mail-subject") {
        Status status = args.TakeValue(option, &value);
        if (status.ok()) status = CheckText("--mail-subject", value, kMaxMailSubject, false);
        if (!status.ok()) return status;
        job.mailsubject = value;
    } else if (option == "--mail-sender") {
        Status status = args.TakeValue(option, &value);
        if (status.ok()) status = CheckText("--mail-sender", value, kMaxUserName, false);
        if (status.ok()) status = CheckMailAddresses("--mail-sender", value);
        if (!status.ok()) return status;
        job.mailsender = value;
    } else {
        return Status::Error("unknown option " + option);
    }
    job.useemail = true;
    return Status::Ok();
}

}  // namespace

Status ApplyJobOption(ArgCursor& args, unsigned groups, SQLJOB_PARAM& job, bool* taken) {
    *taken = false;
    if (args.AtEnd()) return Status::Ok();
    const std::string option = args.Peek();
    ArgCursor rest = args;
    rest.Take();
    Status status = Status::Ok();
    if (!*taken && (groups & kBackupOptions)) status = ApplyBackupOption(option, rest, job, taken);
    if (status.ok() && !*taken && (groups & kStorageOptions))
        status = ApplyStorageOption(option, rest, job, taken);
    if (status.ok() && !*taken && (groups & kMailOptions))
        status = ApplyMailOption(option, rest, job, taken);
    if (!status.ok() || *taken) args = rest;
    return status;
}

Status CheckJobComplete(const SQLJOB_PARAM& job) {
    Status status = CheckText("the job name", job.jobname, kMaxJobName, false);
    if (status.ok())
        status = CheckText("the database name", job.databasename, kMaxDatabaseName, false);
    if (!status.ok()) return status;
    if (job.jobtype == kBackupJob) {
        if (job.destdir.empty()) {
            return Status::Error("the destination directory must not be empty");
        }
        if (Status status = CheckText("the destination", job.destdir, 1024, false); !status.ok())
            return status;
        if (s3::IsS3Url(job.destdir)) {
            if (Status checked = CheckS3Destination(job.destdir); !checked.ok()) return checked;
            if (!job.localmachine) {
                return Status::Error("an s3:// destination does not go with --depot");
            }
        } else if (Status checked = CheckFolderDestination(job.destdir, !job.localmachine);
                   !checked.ok()) {
            return checked;
        }
        if (job.compress && (job.compresslevel < MinCompressLevel(job.codec) ||
                             job.compresslevel > MaxCompressLevel(job.codec))) {
            return Status::Error("--compress takes " + std::to_string(MinCompressLevel(job.codec)) +
                                 "-" + std::to_string(MaxCompressLevel(job.codec)) +
                                 " with codec " + CodecWord(job.codec) + " (the job's level is " +
                                 std::to_string(job.compresslevel) + ")");
        }
        if (job.encrypt && (job.encryptpwd.empty() || DecodeKeyText(job.encryptpwd).empty())) {
            return Status::Error(
                "--encrypt needs --password-file FILE (the first line of FILE is the set "
                "password)");
        }
    }
    if (!job.localmachine && job.password.empty()) {
        return Status::Error(
            "--depot needs --storage-password-file FILE (the storage user's password)");
    }
    if (job.useemail) {
        if (job.mailserver.empty()) {
            return Status::Error("mail reports need --mail-server HOST");
        }
        if (job.mailsender.empty()) {
            return Status::Error("mail reports need --mail-sender ADDRESS");
        }
        if (job.mailto.empty()) {
            return Status::Error("mail reports need --mail-to ADDRESSES");
        }
    }
    return Status::Ok();
}

std::string JobOptionsUsage(unsigned groups) {
    std::string text;
    if (groups & kBackupOptions) {
        text +=
            "    --level full|diff               backup level (default full)\n"
            "    --compress LEVEL | --no-compress  compress the sets at LEVEL: zlib 0-9, zstd 1-19\n"
            "    --codec zlib|zstd               how to compress (new jobs: [backupset] codec;\n"
            "                                    zstd needs set format 2)\n"
            "    --encrypt tea|aes128|aes192|aes256 --password-file FILE | --no-encrypt\n"
            "    --logical NAME                  a logical file name of the database (repeatable)\n"
            "    --keepdays N                    delete this job's sets older than N days (0 keeps "
            "them)\n"
            "    --destdir DIR, --database NAME  (edit) change the destination or database\n";
    }
    if (groups & kStorageOptions) {
        text +=
            "    --depot HOST PORT USER --storage-password-file FILE | --local\n";
    }
    if (groups & kMailOptions) {
        text +=
            "    --mail-server HOST --mail-port N --mail-account NAME --mail-password-file FILE\n"
            "    --mail-sender ADDRESS --mail-to ADDRESSES --mail-cc ADDRESSES\n"
            "    --mail-subject TEXT (\"<default>\": job, end time and result)\n"
            "    --mail-attach-log | --no-mail-attach-log, --no-mail\n";
    }
    return text;
}

}  // namespace quendel::jobcli
