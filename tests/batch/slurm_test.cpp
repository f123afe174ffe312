// The README's Slurm job-array script, taken from README.md, submitted to a real one-machine
// cluster that the test starts in a folder of its own (munged, slurmctld and slurmd with their own
// key, socket, ports, state and logs; stopped by their process ids): every video runs once, each
// task's default --jobs is its --cpus-per-task, and scancel or a time limit during the runs leaves
// "cancelled" folders with their lines, never "running", and the README's resume list.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "analysis/analysis.h"
#include "tests/batch/batch_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto npos = std::string::npos;

// The full path of `program` in PATH or the system folders (root's daemons live in /usr/sbin,
// which a test runner's PATH may lack); "" when there is none.
std::string findProgram(const std::string& program) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/usr/bin:/sbin:/bin";
    std::stringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((fs::path(folder) / program).c_str(), X_OK) == 0)
            return (fs::path(folder) / program).string();
    return "";
}

// A TCP port that no program on this machine listens on or is bound to now, from the kernel.
int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY); // the daemons listen on every address
    address.sin_port = 0;
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(s);
    return port;
}

// The last `bytes` bytes of a log file, for a failure's message.
std::string tailOf(const fs::path& file, std::size_t bytes = 3000) {
    const std::string text = fixtures::readText(file);
    return "--- " + file.string() + ":\n" +
           (text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text);
}

// Why this machine cannot run a cluster of its own, or "".
std::string whyNoCluster() {
    if (::geteuid() != 0)
        return "slurmd and munged's own user need root";
    for (const char* program :
         {"munged", "slurmctld", "slurmd", "sbatch", "squeue", "scancel", "scontrol", "sinfo"})
        if (findProgram(program).empty())
            return std::string(program) + " is not installed (scripts/setup.sh installs Debian's " +
                   "slurmctld, slurmd, slurm-client and munge)";
    if (::getpwnam("munge") == nullptr)
        return "there is no user \"munge\" (Debian's munge package makes it)";
    return "";
}

// A one-machine Slurm cluster in `folder`: munged as the "munge" user with a key and socket of its
// own, slurmctld and slurmd as root on ports the kernel says are free, this machine's processors
// (as `slurmd -C` finds them) on one node, tasks bound to the processors they were given. Its
// clients (sbatch, squeue, ...) find it through SLURM_CONF, which the test process sets. Each
// daemon is a child of the test in the foreground, ended by its process id when the cluster goes,
// and by the kernel should the test die first.
class Cluster {
public:
    explicit Cluster(const fs::path& folder) : folder_(folder) {}
    ~Cluster() { stop(); }
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // Starts the daemons and waits until the node takes jobs; "" or what went wrong.
    std::string start();

    // Ends every job it was given, then its daemons.
    void stop();

    int cpus() const { return cpus_; }
    const fs::path& folder() const { return folder_; }

    // Submits the script at `script` with `options` before it (they override its #SBATCH lines),
    // run in `workDir`; returns the job id, or "" with a test failure.
    std::string submit(const fs::path& script, const fs::path& workDir,
                       const std::vector<std::string>& options);

    // Waits until the job has left the queue (every task ended and Slurm is done with it), at most
    // `seconds`; false with a test failure when it has not.
    bool waitUntilGone(const std::string& job, int seconds);

    // Each array task of `job` by its index: its state (COMPLETED, CANCELLED, TIMEOUT, ...) and
    // exit code ("0:0"; after the colon, the signal that ended it).
    struct Task {
        std::string state;
        std::string exitCode;
    };
    std::map<int, Task> tasks(const std::string& job);

    // The daemons' logs, for a failure's message.
    std::string logs() const;

private:
    pid_t startDaemon(const std::vector<std::string>& words, const fs::path& log,
                      const passwd* user);
    std::string writeConfig();

    fs::path folder_;
    int cpus_ = 0;
    std::vector<pid_t> daemons_; // in the order they were started: munged, slurmctld, slurmd
    std::vector<std::string> jobs_;
};

pid_t Cluster::startDaemon(const std::vector<std::string>& words, const fs::path& log,
                           const passwd* user) {
    std::vector<std::string> copies = words;
    copies[0] = findProgram(words[0]);
    std::vector<char*> argv;
    for (std::string& word : copies)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const uid_t uid = user ? user->pw_uid : 0;
    const gid_t gid = user ? user->pw_gid : 0;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            ::_exit(126);
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
        for (const int stop : {SIGINT, SIGTERM, SIGHUP})
            ::signal(stop, SIG_DFL);
        // After the change of user, which clears it: the daemon goes with the test, however the
        // test ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid > 0)
        daemons_.push_back(pid);
    return pid;
}

std::string Cluster::writeConfig() {
    // The node as slurmd finds this machine: "NodeName=vm CPUs=8 Boards=1 ... RealMemory=24103".
    const fixtures::CommandOutcome probe = fixtures::runCommand(findProgram("slurmd"), {"-C"});
    const std::string first = probe.out.substr(0, probe.out.find('\n'));
    if (probe.exitCode != 0 || first.rfind("NodeName=", 0) != 0 || first.find(' ') == npos)
        return "slurmd -C did not describe this machine:\n" + probe.out + probe.err;
    const std::string hardware = first.substr(first.find(' ') + 1);
    std::smatch cpus;
    if (!std::regex_search(hardware, cpus, std::regex("(^| )CPUs=([0-9]+)")))
        return "slurmd -C gave no processors: " + first;
    cpus_ = std::stoi(cpus[2]);

    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    std::string host = name;
    host = host.substr(0, host.find('.'));
    const int controllerPort = freePort();
    int nodePort = freePort();
    while (nodePort == controllerPort)
        nodePort = freePort();
    if (controllerPort == 0 || nodePort == 0)
        return "the kernel gave no free port";

    const std::string dir = folder_.string();
    std::ostringstream conf;
    conf << "ClusterName=pellorin\n"
         // Every daemon and client talks over the loopback address only.
         << "SlurmctldHost=" << host << "(127.0.0.1)\n"
         << "SlurmctldPort=" << controllerPort << "\n"
         << "SlurmdPort=" << nodePort << "\n"
         << "SlurmUser=root\nSlurmdUser=root\n"
         << "AuthType=auth/munge\nCredType=cred/munge\n"
         << "AuthInfo=socket=" << dir << "/munge/munge.socket\n"
         << "StateSaveLocation=" << dir << "/state\n"
         << "SlurmdSpoolDir=" << dir << "/spool\n"
         << "SlurmctldPidFile=" << dir << "/slurmctld.pid\n"
         << "SlurmdPidFile=" << dir << "/slurmd.pid\n"
         << "SlurmctldLogFile=" << dir << "/slurmctld.log\n"
         << "SlurmdLogFile=" << dir << "/slurmd.log\n"
         << "ProctrackType=proctrack/linuxproc\n"
         << "TaskPlugin=task/affinity\n"
         // Several tasks share the node, each with the processors it asked for.
         << "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
         << "SchedulerType=sched/builtin\n"
         << "MpiDefault=none\nMailProg=/bin/true\nReturnToService=2\n"
         // SIGKILL this long after SIGTERM: far more than a batch takes to stop its runs, so that
         // only a batch that does not stop meets it, and the test does not wait the default 30 s.
         << "KillWait=15\n"
         << "OverTimeLimit=0\n"
         // Ended jobs stay known (scontrol) while the test reads their tasks' states.
         << "MinJobAge=3600\n"
         << "JobCompType=jobcomp/none\nJobAcctGatherType=jobacct_gather/none\n"
         << "AccountingStorageType=accounting_storage/none\n"
         << "NodeName=pellorin NodeAddr=127.0.0.1 NodeHostname=" << host << " " << hardware
         << " State=UNKNOWN\n"
         << "PartitionName=pellorin Nodes=pellorin Default=YES MaxTime=INFINITE State=UP\n";
    fixtures::writeText(folder_ / "slurm.conf", conf.str());
    ::setenv("SLURM_CONF", (folder_ / "slurm.conf").c_str(), 1);
    return "";
}

std::string Cluster::start() {
    // munged refuses a socket in a folder that not everyone may enter.
    fs::permissions(folder_, fs::perms(0755));
    for (const char* sub : {"munge", "state", "spool"})
        fs::create_directories(folder_ / sub);
    if (const std::string problem = writeConfig(); !problem.empty())
        return problem;

    // A key of its own, which only munged's user may read.
    const passwd* munge = ::getpwnam("munge");
    const fs::path key = folder_ / "munge" / "munge.key";
    std::random_device random;
    std::string bytes;
    for (int i = 0; i < 1024; ++i)
        bytes.push_back(static_cast<char>(random() & 0xff));
    fixtures::writeText(key, bytes);
    if (::chown((folder_ / "munge").c_str(), munge->pw_uid, munge->pw_gid) != 0 ||
        ::chown(key.c_str(), munge->pw_uid, munge->pw_gid) != 0 || ::chmod(key.c_str(), 0600) != 0)
        return "cannot give munged its key";
    const fs::path socket = folder_ / "munge" / "munge.socket";
    const std::string m = (folder_ / "munge").string();
    if (startDaemon({"munged", "--foreground", "--socket=" + socket.string(),
                     "--key-file=" + key.string(), "--pid-file=" + m + "/munged.pid",
                     "--seed-file=" + m + "/munged.seed", "--log-file=" + m + "/munged.log"},
                    folder_ / "munged.out", munge) < 0)
        return "cannot start munged";
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(socket)) {
        if (Clock::now() > deadline)
            return "munged made no socket";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    if (startDaemon({"slurmctld", "-D"}, folder_ / "slurmctld.out", nullptr) < 0 ||
        startDaemon({"slurmd", "-D", "-N", "pellorin"}, folder_ / "slurmd.out", nullptr) < 0)
        return "cannot start slurmctld or slurmd";
    // Up when the node has registered and is free for jobs.
    for (;;) {
        for (const pid_t daemon : daemons_) {
            int status = 0;
            if (::waitpid(daemon, &status, WNOHANG) == daemon)
                return "a daemon ended at start";
        }
        const fixtures::CommandOutcome state = fixtures::runCommand("sinfo", {"-h", "-o", "%t"});
        if (state.exitCode == 0 && state.out == "idle\n")
            return "";
        if (Clock::now() > deadline)
            return "the node did not become idle: " + state.out + state.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void Cluster::stop() {
    if (daemons_.empty())
        return;
    for (const std::string& job : jobs_)
        fixtures::runCommand("scancel", {job});
    for (const std::string& job : jobs_)
        waitUntilGone(job, 60);
    jobs_.clear();
    // The node and controller first, munged last: they sign their last messages with it.
    for (auto daemon = daemons_.rbegin(); daemon != daemons_.rend(); ++daemon) {
        ::kill(*daemon, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (::waitpid(*daemon, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(*daemon, SIGKILL);
                ::waitpid(*daemon, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    daemons_.clear();
}

std::string Cluster::submit(const fs::path& script, const fs::path& workDir,
                            const std::vector<std::string>& options) {
    std::vector<std::string> args = {"--parsable", "--chdir=" + workDir.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(script.string());
    const fixtures::CommandOutcome sbatch = fixtures::runCommand("sbatch", args);
    // "<job id>" or "<job id>;<cluster>"
    const std::string job = sbatch.out.substr(0, sbatch.out.find_first_of(";\n"));
    EXPECT_EQ(sbatch.exitCode, 0) << sbatch.out << sbatch.err;
    EXPECT_TRUE(!job.empty() && job.find_first_not_of("0123456789") == npos) << sbatch.out;
    if (sbatch.exitCode != 0 || job.empty())
        return "";
    jobs_.push_back(job);
    return job;
}

bool Cluster::waitUntilGone(const std::string& job, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // Pending, running and completing tasks; nothing once the job is over.
        const fixtures::CommandOutcome queue =
            fixtures::runCommand("squeue", {"-h", "-j", job, "-o", "%i %T"});
        if (queue.exitCode == 0 && queue.out.empty())
            return true;
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "job " << job << " is still in the queue after " << seconds << " s:\n"
                          << queue.out << queue.err;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::map<int, Cluster::Task> Cluster::tasks(const std::string& job) {
    const fixtures::CommandOutcome show =
        fixtures::runCommand("scontrol", {"-o", "show", "job", job});
    EXPECT_EQ(show.exitCode, 0) << show.out << show.err;
    std::map<int, Task> tasks;
    std::stringstream lines(show.out);
    const std::regex field("(^| )(ArrayTaskId|JobState|ExitCode)=([^ ]*)");
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> fields;
        for (std::sregex_iterator i(line.begin(), line.end(), field), end; i != end; ++i)
            fields[(*i)[2]] = (*i)[3];
        if (fields.count("ArrayTaskId") &&
            fields["ArrayTaskId"].find_first_not_of("0123456789") == npos)
            tasks[std::stoi(fields["ArrayTaskId"])] = {fields["JobState"], fields["ExitCode"]};
    }
    return tasks;
}

std::string Cluster::logs() const {
    return tailOf(folder_ / "slurmctld.log") + tailOf(folder_ / "slurmd.log") +
           tailOf(folder_ / "munged.out", 1000);
}

// --- The README's script -------------------------------------------------------------------------

// The fenced block after `sentence` in README.md, or "" when there is none.
std::string readmeBlockAfter(const std::string& sentence) {
    const std::string readme = fixtures::readText(PELLORIN_README);
    const std::size_t at = readme.find(sentence);
    if (at == npos)
        return "";
    const std::size_t fence = readme.find("\n```", at);
    const std::size_t begin = readme.find('\n', fence + 1);
    const std::size_t end = readme.find("\n```", begin);
    if (fence == npos || begin == npos || end == npos)
        return "";
    return readme.substr(begin + 1, end - begin);
}

// `text` with each `from` (which must be there) replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    EXPECT_NE(text.find(from), npos) << "no " << from << " in:\n" << text;
    for (std::size_t at = text.find(from); at != npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The job-array script of README.md's "Many videos", its project and videos at `project` and
// `videos` in place of /shared/set.json and /shared/videos; nothing else changes.
std::string arrayScript(const fs::path& project, const fs::path& videos) {
    const std::string script = readmeBlockAfter("With a Slurm job array of eight tasks");
    EXPECT_EQ(script.rfind("#!/bin/bash\n#SBATCH --array=1-8\n", 0), 0u)
        << "README.md's job-array script changed:\n"
        << script;
    return replaced(replaced(script, "/shared/set.json", project.string()), "/shared/videos",
                    videos.string());
}

// Runs `command` with the shell in `folder`, as a user would there; `$1` in it is PELLORIN_PYTHON3.
fixtures::CommandOutcome runIn(const fs::path& folder, const std::string& command) {
    return fixtures::runCommand(
        "/bin/sh", {"-c", "cd \"$0\" && " + command, folder.string(), PELLORIN_PYTHON3});
}

// --- Fixtures ----------------------------------------------------------------------------------

// `count` videos in `folder` named clip00.avi ..., copies of `original`, in their sorted order.
std::vector<fs::path> copies(const fs::path& original, const fs::path& folder, int count) {
    fs::create_directories(folder);
    std::vector<fs::path> videos;
    for (int i = 0; i < count; ++i) {
        const std::string name = std::string("clip") + (i < 10 ? "0" : "") + std::to_string(i);
        videos.push_back(folder / (name + ".avi"));
        fs::copy_file(original, videos.back());
    }
    return videos;
}

// Settings whose every frame takes long: a closing of the mask with a large elliptic kernel, many
// times over (about 50 ms a frame of 160x120 on one processor of the machine this was written on),
// so that a run of 3000 frames lasts some two minutes and a signal finds it under way.
analysis::Settings slowSettings() {
    analysis::Settings settings = fixtures::whiteObjects();
    analysis::MorphStep closing;
    closing.operation = 3; // cv::MORPH_CLOSE
    closing.shape = 2;     // cv::MORPH_ELLIPSE
    closing.size = 99;
    closing.iterations = 10;
    settings.morphology = {closing};
    return settings;
}

// The videos of the K-th of N shares of `sorted` (every N-th from the K-th on).
std::vector<fs::path> shareOf(const std::vector<fs::path>& sorted, int k, int n) {
    std::vector<fs::path> share;
    for (std::size_t i = k - 1; i < sorted.size(); i += n)
        share.push_back(sorted[i]);
    return share;
}

// How many videos the task said it runs at once ("... J at once" on its standard error, which
// Slurm writes to slurm-<job>_<task>.out); -1 when it said nothing of that.
int atOnce(const fs::path& workDir, const std::string& job, int task) {
    const std::string err =
        fixtures::readText(workDir / ("slurm-" + job + "_" + std::to_string(task) + ".out"));
    std::smatch said;
    if (!std::regex_search(err, said, std::regex("([0-9]+) at once")))
        return -1;
    return std::stoi(said[1]);
}

// Checks that every video of `videos` ran at most once, that its run folder ended (never reads
// "running") and has its line among `rows`, whose status, frames and folder agree with it, and
// that a video without a folder has no line. Returns each video's status, "" for none.
std::map<fs::path, std::string>
checkFoldersAndLines(const std::vector<fs::path>& videos,
                     const std::vector<std::vector<std::string>>& rows) {
    std::map<fs::path, std::string> statuses;
    for (const fs::path& video : videos) {
        SCOPED_TRACE(video.string());
        const std::vector<fs::path> runs = batchtest::runsOf(video);
        int lines = 0;
        for (const auto& row : rows)
            lines += row.at(0) == video.string();
        if (runs.empty()) {
            EXPECT_EQ(lines, 0) << "a line for a video that never started";
            statuses[video] = "";
            continue;
        }
        EXPECT_EQ(runs.size(), 1u) << "ran more than once";
        const std::string status = batchtest::statusOf(runs[0]);
        EXPECT_NE(status, "running") << runs[0] << " was never ended";
        EXPECT_EQ(lines, 1) << "its line is missing or doubled";
        statuses[video] = status;
        const std::vector<std::string> row = batchtest::rowOf(rows, video);
        if (row.size() != 6)
            continue;
        EXPECT_EQ(row[1], status);
        EXPECT_EQ(row[4], runs[0].string());
        // Exports written, with the frames the line counts.
        const std::string processed = fixtures::readText(runs[0] / "processed_frames.csv");
        EXPECT_EQ(std::to_string(std::count(processed.begin(), processed.end(), '\n') - 1), row[2]);
    }
    return statuses;
}

// What a task of one processor did with its share of `statuses`, one video after another: "co"
// (complete), "ca" (cancelled) or "-" (never started) for each, as "co co ca - ".
std::string sequenceOf(const std::map<fs::path, std::string>& statuses,
                       const std::vector<fs::path>& share) {
    std::string sequence;
    for (const fs::path& video : share)
        sequence += statuses.at(video).empty() ? "- " : statuses.at(video).substr(0, 2) + " ";
    return sequence;
}

// The pellorin-batch programs running in `workDir`, each with the name of its parent process.
std::map<pid_t, std::string> batchesIn(const fs::path& workDir) {
    std::map<pid_t, std::string> batches;
    const fs::path program = fs::canonical(PELLORIN_BATCH);
    const fs::path folder = fs::canonical(workDir);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != npos)
            continue;
        if (fs::read_symlink(entry.path() / "exe", error) != program ||
            fs::read_symlink(entry.path() / "cwd", error) != folder)
            continue;
        // "<pid> (<name>) <state> <parent pid> ...": the name may hold spaces and parentheses.
        const std::string stat = fixtures::readText(entry.path() / "stat");
        std::istringstream after(stat.substr(stat.rfind(')') + 1));
        std::string state;
        pid_t parent = 0;
        after >> state >> parent;
        std::string parentName = fixtures::readText("/proc/" + std::to_string(parent) + "/comm");
        if (!parentName.empty() && parentName.back() == '\n')
            parentName.pop_back();
        batches[std::stoi(name)] = parentName;
    }
    return batches;
}

// The lines of every runs-<task>.csv in `workDir` after their headers.
std::vector<std::vector<std::string>> allRows(const fs::path& workDir, int tasks) {
    std::vector<std::vector<std::string>> rows;
    for (int task = 1; task <= tasks; ++task) {
        const fs::path file = workDir / ("runs-" + std::to_string(task) + ".csv");
        if (!fs::exists(file))
            continue;
        batchtest::Outcome outcome;
        outcome.out = fixtures::readText(file);
        if (outcome.out.empty())
            continue; // a task stopped before its program began
        for (auto& row : batchtest::resultRows(outcome))
            rows.push_back(row);
    }
    return rows;
}

// --- The tests ---------------------------------------------------------------------------------

class Slurm : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        why_ = whyNoCluster();
        if (!why_.empty())
            return;
        // The script calls pellorin-batch by name, as on a cluster where it is installed; sbatch
        // hands its environment to the job.
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (fs::path(PELLORIN_BATCH).parent_path().string() + ":" + path).c_str(), 1);
        home_ = std::make_unique<fixtures::TempDir>();
        cluster_ = std::make_unique<Cluster>(home_->path() / "cluster");
        fs::create_directories(cluster_->folder());
        startProblem_ = cluster_->start();
    }
    static void TearDownTestSuite() {
        cluster_.reset();
        home_.reset();
    }
    void SetUp() override {
        if (!why_.empty()) {
            // CI runs as root on a machine that scripts/setup.sh set up: there, it must run.
            if (std::getenv("CI") != nullptr)
                FAIL() << "Cannot run a Slurm cluster here: " << why_;
            GTEST_SKIP() << "Cannot run a Slurm cluster here: " << why_;
        }
        ASSERT_EQ(startProblem_, "") << cluster_->logs();
    }
    void TearDown() override {
        if (HasFailure() && cluster_)
            std::cout << cluster_->logs() << std::endl;
    }

    // A folder of its own for one test's videos, project, script and CSV files.
    static fs::path workDir(const std::string& name) {
        const fs::path dir = home_->path() / name;
        fs::create_directories(dir);
        return dir;
    }

    static std::string why_;
    static std::string startProblem_;
    static std::unique_ptr<fixtures::TempDir> home_;
    static std::unique_ptr<Cluster> cluster_;
};
std::string Slurm::why_;
std::string Slurm::startProblem_;
std::unique_ptr<fixtures::TempDir> Slurm::home_;
std::unique_ptr<Cluster> Slurm::cluster_;

// Eight tasks over 20 short videos: each task runs its share (every 8th video from its index on)
// exactly once, to the end, and runs as many at once as the processors it was given. The task
// asks for fewer processors than the machine has, so a batch that counted the machine's instead
// would show it.
TEST_F(Slurm, ArrayRunsEveryVideoOnceWithItsProcessors) {
    const fs::path dir = workDir("array");
    std::vector<fs::path> videos;
    fs::create_directories(dir / "videos");
    for (int i = 0; i < 20; ++i) {
        videos.push_back(dir / "videos" /
                         ((i < 10 ? "clip0" : "clip") + std::to_string(i) + ".avi"));
        fixtures::writeMovingSquare(videos.back(), 8, cv::Size(48, 32), 2, 4, 1, 8);
    }
    const fs::path project =
        batchtest::writeProject(dir / "set.json", videos[0], fixtures::whiteObjects());
    fixtures::writeText(dir / "job.sh", arrayScript(project, dir / "videos"));
    const int cpus = cluster_->cpus() >= 4 ? 2 : 1;
    ASSERT_LT(cpus, cluster_->cpus());

    const std::string job =
        cluster_->submit(dir / "job.sh", dir, {"--cpus-per-task=" + std::to_string(cpus)});
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(cluster_->waitUntilGone(job, 300));

    const std::map<int, Cluster::Task> tasks = cluster_->tasks(job);
    ASSERT_EQ(tasks.size(), 8u);
    std::multiset<std::string> ran;
    for (const auto& [task, outcome] : tasks) {
        SCOPED_TRACE("task " + std::to_string(task));
        EXPECT_EQ(outcome.state, "COMPLETED");
        EXPECT_EQ(outcome.exitCode, "0:0");
        EXPECT_EQ(atOnce(dir, job, task), cpus);
        batchtest::Outcome lines;
        lines.out = fixtures::readText(dir / ("runs-" + std::to_string(task) + ".csv"));
        std::set<std::string> mine;
        for (const auto& row : batchtest::resultRows(lines)) {
            EXPECT_EQ(row[1], "complete");
            EXPECT_EQ(row[2], "8");
            mine.insert(row[0]);
            ran.insert(row[0]);
        }
        std::set<std::string> expected;
        for (const fs::path& video : shareOf(videos, task, 8))
            expected.insert(video.string());
        EXPECT_EQ(mine, expected);
    }
    std::multiset<std::string> all;
    for (const fs::path& video : videos)
        all.insert(video.string());
    EXPECT_EQ(ran, all);
    const auto statuses = checkFoldersAndLines(videos, allRows(dir, 8));
    for (const auto& [video, status] : statuses)
        EXPECT_EQ(status, "complete") << video;
}

// scancel once a run is under way, on tasks of one processor whose shares are two videos of well
// over a minute each: Slurm sends SIGTERM to every running task, whose run ends "cancelled" with
// its line, and whose next video never starts; a task still pending never starts. The job has
// left the queue only once the batches have ended: nothing reads "running" then.
TEST_F(Slurm, ScancelLeavesCancelledRunsWithTheirLines) {
    const fs::path dir = workDir("scancel");
    fixtures::writeMovingSquare(dir / "original.avi", 3000, cv::Size(160, 120), 0, 40, 0, 20);
    const std::vector<fs::path> videos = copies(dir / "original.avi", dir / "videos", 16);
    const fs::path project = batchtest::writeProject(dir / "set.json", videos[0], slowSettings());
    fixtures::writeText(dir / "job.sh", arrayScript(project, dir / "videos"));

    const std::string job = cluster_->submit(dir / "job.sh", dir, {"--cpus-per-task=1"});
    ASSERT_FALSE(job.empty());
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    const auto underWay = [&] {
        for (const fs::path& video : videos)
            for (const fs::path& run : batchtest::runsOf(video))
                if (fs::exists(run / "run_status.json") && batchtest::statusOf(run) == "running")
                    return true;
        return false;
    };
    while (!underWay()) {
        ASSERT_LT(Clock::now(), deadline) << "no run began";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Each batch is the task's own process, Slurm's step its parent: the script's shell gave it its
    // place (exec). A shell in between would end at once on SIGTERM, and Slurm would then kill
    // the batch with it before it had ended its runs, or lose track of it and call the job over
    // while it still writes.
    const std::map<pid_t, std::string> batches = batchesIn(dir);
    EXPECT_FALSE(batches.empty());
    for (const auto& [pid, parent] : batches)
        EXPECT_EQ(parent, "slurmstepd") << "the parent of pellorin-batch " << pid;
    const fixtures::CommandOutcome scancel = fixtures::runCommand("scancel", {job});
    ASSERT_EQ(scancel.exitCode, 0) << scancel.err;
    ASSERT_TRUE(cluster_->waitUntilGone(job, 120));

    const std::map<int, Cluster::Task> tasks = cluster_->tasks(job);
    EXPECT_EQ(tasks.size(), 8u);
    const auto statuses = checkFoldersAndLines(videos, allRows(dir, 8));
    int cancelled = 0;
    for (const auto& [task, outcome] : tasks) {
        SCOPED_TRACE("task " + std::to_string(task));
        EXPECT_EQ(outcome.state, "CANCELLED");
        const std::string sequence = sequenceOf(statuses, shareOf(videos, task, 8));
        EXPECT_TRUE(sequence == "ca - " || sequence == "- - ") << sequence;
        if (sequence == "ca - ") {
            ++cancelled;
            EXPECT_EQ(outcome.exitCode, "0:15") << "ended by SIGTERM";
        }
    }
    EXPECT_GE(cancelled, 1);
}

// A time limit of one minute on two tasks of one processor each, whose shares (three videos each,
// every one well over a minute's work) cannot end in time: at the limit Slurm sends SIGTERM, the
// running video of each task ends "cancelled" with its line, those after it never start and have
// none. The README's resume list then names every video that did not end "complete" or
// "truncated".
TEST_F(Slurm, TimeLimitLeavesCancelledRunsAndTheResumeList) {
    const fs::path dir = workDir("timelimit");
    fixtures::writeMovingSquare(dir / "original.avi", 3000, cv::Size(160, 120), 0, 40, 0, 20);
    const std::vector<fs::path> videos = copies(dir / "original.avi", dir / "videos", 24);
    const fs::path project = batchtest::writeProject(dir / "set.json", videos[0], slowSettings());
    fixtures::writeText(dir / "job.sh", arrayScript(project, dir / "videos"));

    const std::string job =
        cluster_->submit(dir / "job.sh", dir, {"--array=1-2", "--cpus-per-task=1", "--time=1"});
    ASSERT_FALSE(job.empty());
    // Slurm checks time limits every half minute or so.
    ASSERT_TRUE(cluster_->waitUntilGone(job, 240));

    const std::map<int, Cluster::Task> tasks = cluster_->tasks(job);
    ASSERT_EQ(tasks.size(), 2u);
    const auto statuses = checkFoldersAndLines(videos, allRows(dir, 2));
    for (const auto& [task, outcome] : tasks) {
        SCOPED_TRACE("task " + std::to_string(task));
        EXPECT_EQ(outcome.state, "TIMEOUT");
        EXPECT_EQ(outcome.exitCode, "0:15") << "ended by SIGTERM";
        EXPECT_EQ(atOnce(dir, job, task), 1);
        // One at a time, in order: those before the limit complete, then the one it stopped, then
        // none.
        const std::string sequence = sequenceOf(statuses, shareOf(videos, task, 8));
        EXPECT_TRUE(std::regex_match(sequence, std::regex("(co )*ca (- )*"))) << sequence;
    }
    for (int task = 3; task <= 8; ++task)
        for (const fs::path& video : shareOf(videos, task, 8))
            EXPECT_EQ(statuses.at(video), "") << video;

    // The README's resume list, run where the CSV files are.
    const std::string resume = replaced(readmeBlockAfter("this lists them in `again.txt`"),
                                        "/shared/videos", (dir / "videos").string());
    fixtures::writeText(dir / "resume.py", resume);
    const fixtures::CommandOutcome python = runIn(dir, "exec \"$1\" resume.py");
    ASSERT_EQ(python.exitCode, 0) << python.out << python.err << resume;
    std::string expected;
    for (const fs::path& video : videos)
        if (statuses.at(video) != "complete")
            expected += video.string() + "\n";
    EXPECT_EQ(fixtures::readText(dir / "again.txt"), expected);

    // And the README's command that runs them, with settings that take no time: each listed video
    // now runs to its end, and only those.
    const fs::path quick =
        batchtest::writeProject(dir / "quick.json", videos[0], fixtures::whiteObjects());
    const std::string rerun =
        replaced(readmeBlockAfter("and this runs them"), "/shared/set.json", quick.string());
    const fixtures::CommandOutcome again = runIn(dir, rerun);
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err << rerun;
    std::vector<fs::path> written;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("runs-again-", 0) == 0)
            written.push_back(entry.path());
    ASSERT_EQ(written.size(), 1u) << "the command wrote no CSV file, or several";
    batchtest::Outcome lines;
    lines.out = fixtures::readText(written[0]);
    std::vector<std::string> rerunVideos;
    for (const auto& row : batchtest::resultRows(lines)) {
        EXPECT_EQ(row[1], "complete") << row[0];
        EXPECT_EQ(row[2], "3000") << row[0];
        rerunVideos.push_back(row[0]);
    }
    std::sort(rerunVideos.begin(), rerunVideos.end()); // printed as they end
    std::string listed;
    for (const std::string& video : rerunVideos)
        listed += video + "\n";
    EXPECT_EQ(listed, expected);

    // Resumed once more, nothing is left: the list is empty, and the command says so and leaves
    // an empty CSV file (of another name: it names them by the second), which the README's pandas
    // code for all runs together passes over.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const fixtures::CommandOutcome python2 = runIn(dir, "exec \"$1\" resume.py");
    ASSERT_EQ(python2.exitCode, 0) << python2.out << python2.err;
    EXPECT_EQ(fixtures::readText(dir / "again.txt"), "");
    const fixtures::CommandOutcome nothing = runIn(dir, rerun);
    EXPECT_EQ(nothing.exitCode, 2) << nothing.out << nothing.err;
    EXPECT_NE(nothing.err.find("No video to run."), npos) << nothing.err;
    const std::string together = readmeBlockAfter("**All runs together**");
    fixtures::writeText(dir / "together.py", together);
    const fixtures::CommandOutcome all = runIn(dir, "exec \"$1\" together.py");
    ASSERT_EQ(all.exitCode, 0) << all.out << all.err << together;
    // Every video ended "complete" once, in the first pass or the resumed one, and the two the time
    // limit stopped have their "cancelled" lines too.
    EXPECT_TRUE(
        std::regex_search(all.out, std::regex("complete +" + std::to_string(videos.size()) + "\n")))
        << all.out;
    EXPECT_TRUE(std::regex_search(all.out, std::regex("cancelled +2\n"))) << all.out;
}

} // namespace
