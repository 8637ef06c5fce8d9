#include "agent/jobcli/JobOptions.h"

#include "jobstore/KeyText.h"
#include "s3/S3Location.h"

namespace quendel::jobcli {

namespace {

constexpr long kMaxKeepDays = 36500;

int ApplyBackupOption(const std::string& option, ArgCursor& args, SQLJOB_PARAM& job,
                      std::string* error) {
    std::string value;
    if (option == "--level") {
        size_t level = 0;
        if (!args.TakeValue(option, &value, error) ||
            !ParseChoice("--level", value, {"full", "diff"}, &level, error)) {
            return -1;
        }
        job.backuplevel = level == 0 ? kFullBackup : kDifferentialBackup;
    } else if (option == "--compress") {
        long level = 0;
        // The range of the job's codec is checked once every option is in (CheckJobComplete).
        if (!args.TakeValue(option, &value, error) ||
            !ParseNumber("--compress", value, 0, MaxCompressLevel(kCodecZstd), &level, error)) {
            return -1;
        }
        job.compress = true;
        job.compresslevel = static_cast<int32_t>(level);
    } else if (option == "--codec") {
        size_t codec = 0;
        if (!args.TakeValue(option, &value, error) ||
            !ParseChoice("--codec", value, {"zlib", "zstd"}, &codec, error)) {
            return -1;
        }
        job.codec = codec == 0 ? kCodecZlib : kCodecZstd;
    } else if (option == "--no-compress") {
        job.compress = false;
    } else if (option == "--encrypt") {
        size_t cipher = 0;
        if (!args.TakeValue(option, &value, error) ||
            !ParseChoice("--encrypt", value, {"tea", "aes128", "aes192", "aes256"}, &cipher,
                         error)) {
            return -1;
        }
        job.encrypt = true;
        job.encrypttype = cipher == 0 ? 0 : 1;
        job.encryptbits = cipher == 3 ? 2 : cipher == 2 ? 1 : 0;
    } else if (option == "--no-encrypt") {
        job.encrypt = false;
    } else if (option == "--password-file") {
        std::string password, keyText;
        if (!args.TakeValue(option, &value, error) ||
            !ReadPasswordFile("set password", value, kMaxKeyTextPassword, &password, error)) {
            return -1;
        }
        EncodeKeyText(password, &keyText);
        job.encryptpwd = keyText;
    } else if (option == "--logical") {
        if (!args.TakeValue(option, &value, error) ||
            !CheckText("--logical", value, 128, false, error)) {
            return -1;
        }
        job.logicalnamelist.push_back(value);
    } else if (option == "--keepdays") {
        long days = 0;
        if (!args.TakeValue(option, &value, error) ||
            !ParseNumber("--keepdays", value, 0, kMaxKeepDays, &days, error)) {
            return -1;
        }
        job.autodelete = days != 0;
        job.keepdays = static_cast<int32_t>(days);
    } else if (option == "--destdir") {
        if (!args.TakeValue(option, &value, error) ||
            !CheckText("--destdir", value, 1024, false, error)) {
            return -1;
        }
        job.destdir = value;
    } else if (option == "--database") {
        if (!args.TakeValue(option, &value, error) ||
            !CheckText("--database", value, kMaxDatabaseName, false, error)) {
            return -1;
        }
        job.databasename = value;
    } else {
        return 0;
    }
    return 1;
}

int ApplyStorageOption(const std::string& option, ArgCursor& args, SQLJOB_PARAM& job,
                       std::string* error) {
    std::string value;
    if (option == "--depot") {
        if (args.Remaining() < 3) {
            *error = "--depot needs HOST PORT USER";
            return -1;
        }
        const std::string host = args.Take();
        const std::string port = args.Take();
        const std::string user = args.Take();
        if (!CheckText("the storage server's host", host, kMaxHostName, false, error) ||
            !ParsePort("the storage server's port", port, &job.port, error) ||
            !CheckText("the storage user", user, kMaxUserName, false, error)) {
            return -1;
        }
        job.localmachine = false;
        job.remotehost = host;
        job.username = user;
    } else if (option == "--local") {
        job.localmachine = true;
    } else if (option == "--storage-password-file") {
        if (!args.TakeValue(option, &value, error) ||
            !ReadPasswordFile("storage password", value, kMaxStoragePassword, &job.password,
                              error)) {
            return -1;
        }
    } else {
        return 0;
    }
    return 1;
}

int ApplyMailOption(const std::string& option, ArgCursor& args, SQLJOB_PARAM& job,
                    std::string* error) {
    std::string value;
    if (option == "--no-mail") {
        job.useemail = false;
        return 1;
    }
    if (option == "--mail-attach-log") {
        job.mailattachlog = true;
        return 1;
    }
    if (option == "--no-mail-attach-log") {
        job.mailattachlog = false;
        return 1;
    }
    if (option.rfind("--mail", 0) != 0) return 0;
    if (option == "--mail-server") {
        if (!args.TakeValue(option, &value, error) ||
            !CheckText("--mail-server", value, kMaxHostName, false, error)) {
            return -1;
        }
        job.mailserver = value;
    } else if (option == "--mail-port") {
        if (!args.TakeValue(option, &value, error) ||
            !ParsePort("--mail-port", value, &job.mailport, error)) {
            return -1;
        }
    } else if (option == "--mail-account") {
        if (!args.TakeValue(option, &value, error) ||
            !CheckText("--mail-account", value, kMaxUserName, true, error)) {
            return -1;
        }
        job.mailaccount = value;
    } else if (option == "--mail-password-file") {
        if (!args.TakeValue(option, &value, error) ||
            !ReadPasswordFile("mail password", value, kMaxUserName, &job.mailpassword, error)) {
            return -1;
        }
    } else if (option == "--mail-to") {
        if (!args.TakeValue(option, &value, error) ||
            !CheckMailAddresses("--mail-to", value, error)) {
            return -1;
        }
        job.mailto = value;
    } else if (option == "--mail-cc") {
        if (!args.TakeValue(option, &value, error)) return -1;
        if (!value.empty() && !CheckMailAddresses("--mail-cc", value, error)) return -1;
        job.mailcc = value;
    } else if (option == "--mail-subject") {
        if (!args.TakeValue(option, &value, error) ||
            !CheckText("--mail-subject", value, kMaxMailSubject, false, error)) {
            return -1;
        }
        job.mailsubject = value;
    } else if (option == "--mail-sender") {
        if (!args.TakeValue(option, &value, error) ||
            !CheckText("--mail-sender", value, kMaxUserName, false, error) ||
            !CheckMailAddresses("--mail-sender", value, error)) {
            return -1;
        }
        job.mailsender = value;
    } else {
        *error = "unknown option " + option;
        return -1;
    }
    job.useemail = true;
    return 1;
}

}  // namespace

int ApplyJobOption(ArgCursor& args, unsigned groups, SQLJOB_PARAM& job, std::string* error) {
    if (args.AtEnd()) return 0;
    const std::string option = args.Peek();
    ArgCursor rest = args;
    rest.Take();
    int taken = 0;
    if (taken == 0 && (groups & kBackupOptions)) taken = ApplyBackupOption(option, rest, job, error);
    if (taken == 0 && (groups & kStorageOptions)) taken = ApplyStorageOption(option, rest, job, error);
    if (taken == 0 && (groups & kMailOptions)) taken = ApplyMailOption(option, rest, job, error);
    if (taken != 0) args = rest;
    return taken;
}

bool CheckJobComplete(const SQLJOB_PARAM& job, std::string* error) {
    if (!CheckText("the job name", job.jobname, kMaxJobName, false, error) ||
        !CheckText("the database name", job.databasename, kMaxDatabaseName, false, error)) {
        return false;
    }
    if (job.jobtype == kBackupJob) {
        if (job.destdir.empty()) {
            *error = "the destination directory must not be empty";
            return false;
        }
        if (s3::IsS3Url(job.destdir)) {
            s3::S3Location location;
            if (Status parsed = s3::ParseS3Url(job.destdir, &location); !parsed.ok()) {
                *error = parsed.message();
                return false;
            }
            if (!job.localmachine) {
                *error = "an s3:// destination does not go with --depot";
                return false;
            }
        }
        if (job.compress && (job.compresslevel < MinCompressLevel(job.codec) ||
                             job.compresslevel > MaxCompressLevel(job.codec))) {
            *error = "--compress takes " + std::to_string(MinCompressLevel(job.codec)) + "-" +
                     std::to_string(MaxCompressLevel(job.codec)) + " with codec " +
                     CodecWord(job.codec) + " (the job's level is " +
                     std::to_string(job.compresslevel) + ")";
            return false;
        }
        if (job.encrypt && (job.encryptpwd.empty() || DecodeKeyText(job.encryptpwd).empty())) {
            *error = "--encrypt needs --password-file FILE (the first line of FILE is the set "
                     "password)";
            return false;
        }
    }
    if (!job.localmachine && job.password.empty()) {
        *error = "--depot needs --storage-password-file FILE (the storage user's password)";
        return false;
    }
    if (job.useemail) {
        if (job.mailserver.empty()) {
            *error = "mail reports need --mail-server HOST";
            return false;
        }
        if (job.mailsender.empty()) {
            *error = "mail reports need --mail-sender ADDRESS";
            return false;
        }
        if (job.mailto.empty()) {
            *error = "mail reports need --mail-to ADDRESSES";
            return false;
        }
    }
    return true;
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
