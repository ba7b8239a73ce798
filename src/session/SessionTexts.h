// The program's texts that both front ends show, and the one formatter that fills their
// %s and %d. In the texts \r and \n are the message boxes' line ends; a terminal front end
// turns them into its own.
#pragma once

#include "platform/drives/VolumeIdentity.h"
#include "platform/util/SizeText.h" // MiBText, the sizes these texts show

#include <initializer_list>
#include <string>
#include <variant>

namespace Texts {

inline constexpr const char* AppTitle = "Quorvane Voidmark";
inline constexpr const char* Description =
    "When a drive is formatted, making a new file system (mkfs) does NOT actually remove all "
    "data and files from disk. Your sensitive information can be restored with any simple "
    "recovery program. Quorvane "
    "Voidmark, in addition to formatting the drive, will securely destroy the entire contents "
    "of the drive beyond recovery.";
inline constexpr const char* Confirmation =
    "WARNING:\r\rYou are about to securely format drive %s\r\rThis will destroy all files on "
    "drive BEYOND RECOVERY! You will not be able to recover anything from the data stored on "
    "drive.\r\rAre you sure you want to do that?";
// The confirmation's line on what will stop the run before anything is written.
inline constexpr const char* ReadinessNothingMounted =
    "Nothing is mounted at %s: the run will stop before anything is written.";
inline constexpr const char* ReadinessRefused =
    "This volume will be refused and nothing written: %s.";
inline constexpr const char* ReadinessAuthentication =
    "Formatting will ask for administrator authentication.";
inline constexpr const char* NotAccessible =
    " is not accessible. No volume may be mounted there (a stick not plugged in or not mounted "
    "yet) or the network connection may be down. Please mount the volume and retry.";
inline constexpr const char* StepCaption = "Drive %s";
inline constexpr const char* Step1 = "STEP 1:";
inline constexpr const char* Step3 = "STEP 3:";
inline constexpr const char* Step1Advice =
    "A full format of drive %s must first be performed.\r\n\r\nThis step will prepare the "
    "drive for data destruction (wiping).";
inline constexpr const char* Step1Button = "&Full Format drive...";
inline constexpr const char* Step3Advice =
    "Data on drive %s is now destroyed beyond recovery.\r\n\r\nQuorvane Voidmark will now "
    "perform a final step, a quick format of the drive, to remove all traces of the "
    "destruction process.";
inline constexpr const char* Step3Button = "&Quick Format drive...";
// STEP 3's advice after a wipe that did not complete: nothing claims the data is gone.
inline constexpr const char* Step3AdviceAfterFailure =
    "Wiping drive %s did not complete: %s\r\n\r\nData the wipe did not reach may still be "
    "recoverable. Quorvane Voidmark will now perform a final step, a quick format of the "
    "drive.";
// The closing message after a run that failed: the step, why, and the files left.
inline constexpr const char* StepFailed = "%s failed: %s";
inline constexpr const char* StepStopped = "%s did not finish: %s";
// The closing message's last paragraph: what to do next, by what ended the run.
inline constexpr const char* NextMount =
    "Mount the volume (or plug it in), then start the secure format again.";
inline constexpr const char* NextPickAgain =
    "Nothing was changed. Pick the drive again: the confirmation then names the volume that is "
    "mounted there now.";
inline constexpr const char* NextAuthentication =
    "Nothing was changed. Formatting needs administrator rights: start the secure format again "
    "and authenticate as an administrator.";
inline constexpr const char* NextProtected =
    "Nothing was changed. This volume is never formatted while the system runs from it; to "
    "format the whole disk, click below.";
inline constexpr const char* NextRefused =
    "Nothing was changed. Correct what the format dialog named, then start the secure format "
    "again.";
inline constexpr const char* NextNotStarted =
    "Nothing was changed. Start the secure format again when you are ready.";
inline constexpr const char* NextRestart =
    "The data on the drive may still be recoverable: start the secure format again to destroy it "
    "beyond recovery.";
inline constexpr const char* NextLost =
    "Mount the volume again and start the secure format again: the data on it may still be "
    "recoverable.";
inline constexpr const char* NextQuickFormat =
    "The data was destroyed, but traces of the wipe may be left: format the drive once more "
    "(a quick format).";
inline constexpr const char* FilesLeft =
    "These temporary files could not be deleted; delete them by hand:";
// On flash, in the summary, the window's log and the report.
inline constexpr const char* FlashNote =
    "This is a flash device: blocks it keeps in reserve or has remapped are beyond any "
    "overwrite, and only the device's own sanitize command (or encryption from the start) "
    "covers them.";
inline constexpr const char* ProgressHeading = "Destroying data on drive %s...";
inline constexpr const char* WipeNote =
    "NOTE: If your desktop warns that the disk is low on space, please ignore it. The warning "
    "is not accurate.";
inline constexpr const char* WipeInterrupted = "Wiping interrupted by user.";
inline constexpr const char* WipeCompleted = "Wiping completed.";
// Deleted data that is not free space, named after a wipe.
inline constexpr const char* SnapshotKeeps =
    "snapshot %s keeps files as they were when it was taken; a wipe of free space cannot "
    "reach them (a secure format does)";
inline constexpr const char* StillOpenKeeps =
    "%s, deleted but still open in process %d (%s), keeps its %s; a wipe of free space cannot "
    "reach them until the file is closed (a secure format does)";
inline constexpr const char* MetadataKeeps =
    "%s keeps small files inside its metadata, where a wipe of free space cannot reach what "
    "deleted small files held (a secure format does)";
inline constexpr const char* WipeFailed = "Wiping failed.";
inline constexpr const char* StopCaption = "&Stop";
inline constexpr const char* DoneCaption = "&Done";
inline constexpr const char* StopConfirmation =
    "If you stop the wiping process now, the data on the disk may not be completely "
    "destroyed.\r\rAre you sure you want to stop wiping the surface of drive %s?";
inline constexpr const char* StopConfirmationCaption = "Confirm";
// Shown at once when a stop is asked for, until the step has stopped.
inline constexpr const char* Stopping = "Stopping\u2026";
inline constexpr const char* PassLine = "Wipe pass %d in progress";
inline constexpr const char* CheckLine = "Checking pass %d ...";
inline constexpr const char* PartsLine = "Wiping drive surface in 2GB parts - part %d of %d";
inline constexpr const char* FormatFailed =
    "Quorvane Voidmark was unable to format drive %s and destroy its data beyond recovery.";
inline constexpr const char* Success =
    "Drive %s has been formatted and its data was destroyed beyond recovery.";
inline constexpr const char* FatalStartup =
    "A fatal error occured while launching Quorvane Voidmark.\r\rThis error is very likely to "
    "have occured because there is not enough free memory. Please try to free some memory and "
    "retry.\r\rIf this error persists, contact the author.";
// The desktop window runs as its user; formatting and the wipe run in the privileged helper,
// which the system starts only after an administrator's authentication.
inline constexpr const char* AuthenticationRefused =
    "Administrator authentication was refused or cancelled, so nothing was formatted or "
    "wiped. Formatting a volume and destroying its data needs an administrator's permission.";
inline constexpr const char* NoLauncher =
    "Formatting needs administrator rights, and the program that asks for them (%s) could "
    "not be started: %s. Install it (Debian package \"pkexec\"), or run Quorvane Voidmark as "
    "root. Nothing was formatted or wiped.";
inline constexpr const char* HelperFailed =
    "The part of Quorvane Voidmark that formats and wipes with administrator rights ended "
    "unexpectedly (%s).";
inline constexpr const char* VolumeChanged =
    "Drive %s: no longer names the volume you confirmed: another volume, or none, is mounted "
    "at %s now. Nothing was changed on it.";
// A wipe never starts without its crash journal: killed, it would leave its temporary
// files and the volume's reserves behind with nothing to tell the next start.
inline constexpr const char* NoJournal =
    "the wipe was not started because its crash journal cannot be written (%s); without it, a "
    "wipe that is killed would leave its temporary files and the volume's reserved space "
    "switched off with nothing to clean them. Make room in the state folder %s, or make it a "
    "folder of your own that nobody else may write (not a symbolic link), or choose another "
    "one with QUORVANE_STATE_DIR, then start the wipe again";
inline constexpr const char* JournalWriteFailed =
    "the crash journal could not be written (%s), so the wipe stopped before changing "
    "anything it could not record";
inline constexpr const char* FormatFailedCaption = "Format Failed";
inline constexpr const char* MoreInfo =
    "If you are trying to format your entire hard disk (including the root file system or the "
    "disk where Linux is installed), click here for more information.";

// The error report.
inline constexpr const char* ErrorCaption = "Error";
inline constexpr const char* ErrorActionStart = "The following error occured while wiping the ";
inline constexpr const char* ErrorAdvice =
    "To retry the operation that failed, click Retry. To ignore the error and continue wiping "
    "the free space, click Ignore. To abort wiping the free space, click Abort.";
inline constexpr const char* CRCFailed = "CRC check failed";
inline constexpr const char* CRCFailedDetail =
    "The free space may not have been wiped beyond recovery";
inline constexpr const char* IOErrorButtons[] = {"&Retry", "&Ignore", "&Skip", "&Abort"};
inline constexpr const char* CRCErrorButtons[] = {"&Retry", "&Ignore", "&Abort"};
// Appended to the checking line after the answer to a checksum error: Retry, Ignore, Abort.
inline constexpr const char* CRCAnswerWords[] = {"Rewriting pass", "Ignoring", "Aborting"};
inline constexpr const char* ShowAdvancedOptions = "Show advanced options";
inline constexpr const char* IgnoreAllErrorsBox =
    "Do not show this box again (ignore all future errors)";

} // namespace Texts

// Fills the pattern's %s and %d, left to right, with args (strings for %s, integers for
// %d); "%%" is a "%". A value is inserted as it stands, so a '%' in a drive name stays.
// Missing arguments leave the rest of the pattern as it is; extra ones are ignored.
using TextArg = std::variant<std::string, long long>;
std::string FormatText(const char* pattern, std::initializer_list<TextArg> args);
// The line a confirmation adds under the drive's name, from the volume as it was read for
// it: "Device /dev/sdb1 (SanDisk Ultra), 14.3 GiB, vfat, mounted at /media/stick" (a part
// that is not known is left out).
std::string VolumeLine(const VolumeIdentity& volume);
// A file of the drive ("V:\\0A1B2C3D.TMP") as the user finds it: its path under the volume's
// mount point, then the drive's name for it ("/media/v/0A1B2C3D.TMP (V:\\0A1B2C3D.TMP)").
// A name without a drive part, or an empty mount point, stays as it is.
std::string MountedFileName(const std::string& drivePath, const std::string& mountPoint);
// Message-box line ends (\r, \r\n, \n) as plain line ends ('\n').
std::string PlainLines(const std::string& text);
// Text from outside (a volume label, a mount path) made safe for a terminal: control
// characters other than line ends and tabs, DEL and the C1 controls become \xNN, so a
// crafted label cannot move the cursor or rewrite what the user reads.
std::string PrintableText(const std::string& text);
