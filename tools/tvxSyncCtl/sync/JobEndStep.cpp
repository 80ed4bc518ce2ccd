/*
 * Picks the run's next step by ordered tests, of which the first match wins.
 */
#include "JobEndStep.h"

AfterJob afterJobEnded(JobState state, Release released, bool tookOutcome, bool lastPart)
{
    // Tested before lastPart: a failed job taken over goes on even in the last part; unreleased,
    // it ends the run.
    if (tookOutcome && state != JobState::Completed && released != Release::NOT_RELEASED) {
        return AfterJob::GO_ON_FROM_FILE;
    }
    if (lastPart || state != JobState::Completed) return AfterJob::LAST_JOB;
    return AfterJob::PART_ENDED;
}

std::optional<Ending> afterPartEnded(Release released, bool interrupted, const std::string& rest)
{
    // Tested before the interrupt, so a run with both ends as Lost.
    if (released == Release::NOT_RELEASED) {
        return ending(RunOutcome::Lost, "Lost: the job of the part up to the digests' reach was not released, so the "
                                        "rest (" + rest + ") was not copied");
    }
    if (interrupted) {
        return ending(RunOutcome::Interrupted,
                      "Interrupted after the part up to the digests' reach; the rest (" + rest + ") was not copied");
    }
    return std::nullopt;
}
