// The document half of ProjectState: construction, opening a video, edits, the preview-mask
// cache and publishing a run result into chart series and lookups. No worker threads here.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "state/project_state.h"

namespace {

// A 64x48 black frame with a white 10x10 square at (20, 10).
cv::Mat squareFrame() {
    // cv::Mat::zeros takes rows before columns, so this frame is 48 rows tall and 64 columns wide,
    // matching the 64x48 the tests pass to resetForVideo.
    cv::Mat frame = cv::Mat::zeros(48, 64, CV_8UC3);
    // The filled rectangle covers columns 20 to 29 and rows 10 to 19, so pixel (row 15, column 25)
    // is white and (0, 0) stays black.
    cv::rectangle(frame, cv::Rect(20, 10, 10, 10), cv::Scalar(255, 255, 255), cv::FILLED);
    return frame;
}

// Only the frame, region id and area are set; every other field keeps its default, so tests can
// check grouping and counting with nothing else in play.
analysis::Blob blob(int frame, int regionId, float area) {
    analysis::Blob b;
    b.frame = frame;
    b.regionId = regionId;
    b.area = area;
    return b;
}

// x encodes the id and frame so a point can be recognised after grouping: id 2 at frame 1 gives x
// = 2 * 100 + 1 = 201.
analysis::Trajectory point(int id, int frame) {
    analysis::Trajectory t;
    t.id = id;
    t.frame = frame;
    t.x = static_cast<float>(id * 100 + frame);
    return t;
}

// Every region gets the same 10x10 size; only the id varies, because publish keys its series by
// id.
analysis::Region region(int id) {
    analysis::Region r;
    r.id = id;
    r.width = 10;
    r.height = 10;
    return r;
}

} // namespace

// A fresh state before any video: no path, no frames, no cached mask (maskFrame -1), an idle job
// with no pending future, and a training range that already ends at frame 99.
TEST(ProjectState, StartsWithNoVideo) {
    ProjectState state;
    EXPECT_EQ(state.status, "Open a video to begin");
    EXPECT_TRUE(state.videoPath.empty());
    EXPECT_EQ(state.frameCount, 0);
    EXPECT_EQ(state.frameSize, cv::Size(0, 0));
    EXPECT_EQ(state.maskFrame, -1);
    EXPECT_EQ(state.job, Idle);
    EXPECT_FALSE(state.pending.valid());
    EXPECT_FALSE(state.cancel);
    EXPECT_EQ(state.progress, 0.0f);
    EXPECT_EQ(state.settings.background.toFrame, 99);
    EXPECT_EQ(state.previewRevision, 0u);
    EXPECT_EQ(state.resultRevision, 0u);
    EXPECT_TRUE(state.model.empty());
    EXPECT_FALSE(state.result);
}

// Traced cases: 1 frame gives min(1, 100) - 1 = 0, 50 gives 49, 250 gives min(250, 100) - 1 = 99.
TEST(ProjectState, ResetForVideoFitsTrainingRangeToShortVideos) {
    // The training range ends at min(frameCount, 100) - 1.
    struct Case {
        int frames;
        int toFrame;
    } cases[] = {{1, 0}, {50, 49}, {99, 98}, {100, 99}, {250, 99}};
    for (const Case& c : cases) {
        ProjectState state;
        state.resetForVideo("/videos/clip.avi", c.frames, 30.0f, 640, 480);
        EXPECT_EQ(state.settings.background.toFrame, c.toFrame) << c.frames << " frames";
        EXPECT_EQ(state.frameCount, c.frames);
    }
}

// Every part of the document is filled first, so each expectation after the second resetForVideo
// shows one thing the reset clears or keeps.
TEST(ProjectState, ResetForVideoClearsTheDocumentButNotTheResultRevision) {
    ProjectState state;
    state.resetForVideo("/videos/a.avi", 40, 25.0f, 64, 48);
    state.currentFrame = 17;
    state.settings.minArea = 5.0;
    state.settings.morphology.push_back({});
    state.regions.push_back(region(1));
    state.model = cv::createBackgroundSubtractorMOG2();
    state.error = "left over";
    state.status = "Complete - results saved";
    state.progress = 0.75f;
    analysis::Result run;
    run.processedFrames = {0, 1};
    run.blobs = {blob(0, 0, 12.0f)};
    run.trajectories = {point(1, 0)};
    state.publish(std::move(run));
    // Filling the mask cache here lets the test show that the reset empties it.
    state.maskFor(squareFrame(), 3);
    ASSERT_FALSE(state.maskCache.empty());
    // The revision is kept rather than compared with a fixed value, because the reset must add
    // exactly one to whatever it was.
    const auto preview = state.previewRevision;

    state.resetForVideo("/videos/b.avi", 250, 29.97f, 320, 240);

    EXPECT_EQ(state.videoPath, "/videos/b.avi");
    EXPECT_EQ(state.currentFrame, 0);
    EXPECT_EQ(state.frameCount, 250);
    EXPECT_EQ(state.fps, 29.97f);
    EXPECT_EQ(state.frameSize, cv::Size(320, 240));
    // minArea was set to 5 above; the reset puts back 99, not the edited value.
    EXPECT_EQ(state.settings.minArea, 99.0);
    EXPECT_TRUE(state.settings.morphology.empty());
    EXPECT_TRUE(state.regions.empty());
    EXPECT_TRUE(state.model.empty());
    EXPECT_FALSE(state.result);
    EXPECT_TRUE(state.frameAxis.empty());
    EXPECT_TRUE(state.countsByRegion.empty());
    EXPECT_TRUE(state.areasByRegion.empty());
    EXPECT_TRUE(state.lookups.blobsByFrame.empty());
    EXPECT_TRUE(state.lookups.pointsByFrame.empty());
    EXPECT_TRUE(state.lookups.pointsByObject.empty());
    EXPECT_EQ(state.status, "Ready");
    EXPECT_TRUE(state.error.empty());
    EXPECT_EQ(state.progress, 0.0f);
    // The preview revision grows by one, while the result revision stays at 1 from the single
    // publish: the reset clears the result but does not count as a new one.
    EXPECT_EQ(state.previewRevision, preview + 1);
    EXPECT_EQ(state.resultRevision, 1u);
    EXPECT_EQ(state.maskFrame, -1);
    EXPECT_TRUE(state.maskCache.empty());
    EXPECT_EQ(state.job, Idle);
    EXPECT_TRUE(state.cancel); // left set by the cancelAndWait it starts with
}

// Both argument values run on a fresh state each time, so one pass cannot leave a model or cache
// for the other.
TEST(ProjectState, ChangedBumpsThePreviewAndDropsTheModelOnlyWhenAsked) {
    for (bool dropModel : {false, true}) {
        ProjectState state;
        state.resetForVideo("/videos/a.avi", 40, 25.0f, 64, 48);
        // The trained pointer is kept so the false branch can compare identity: changed(false)
        // must keep this very object, not merely some model.
        auto trained = cv::createBackgroundSubtractorKNN();
        state.model = trained;
        state.maskFor(squareFrame(), 2);
        const auto before = state.previewRevision;

        // The cache was filled for index 2 just before, so an empty cache afterwards shows
        // changed() drops it whatever the argument.
        state.changed(dropModel);

        EXPECT_EQ(state.previewRevision, before + 1);
        EXPECT_EQ(state.maskFrame, -1);
        EXPECT_TRUE(state.maskCache.empty());
        if (dropModel) {
            EXPECT_TRUE(state.model.empty());
        } else {
            EXPECT_EQ(state.model.get(), trained.get());
        }
    }
}

// The cache holds one mask, keyed by frame index and preview revision; the frame's pixels are not
// part of the key.
TEST(ProjectState, MaskForBuildsOncePerFrameIndexAndRevision) {
    ProjectState state;
    state.resetForVideo("/videos/a.avi", 40, 25.0f, 64, 48);
    // Select the white square: any hue and saturation, brightness 200 and up.
    state.settings.hsvLower = cv::Scalar(0, 0, 200);
    state.settings.hsvUpper = cv::Scalar(179, 255, 255);
    const cv::Mat frame = squareFrame();

    // Index 5 is only a label for the cache; the pixels come from the frame passed in.
    cv::Mat first = state.maskFor(frame, 5);
    ASSERT_EQ(first.type(), CV_8UC1);
    // Row 15, column 25 lies inside the square; (0, 0) is black, its brightness 0 is below the
    // lower bound of 200.
    EXPECT_EQ(first.at<uchar>(15, 25), 255);
    EXPECT_EQ(first.at<uchar>(0, 0), 0);
    EXPECT_EQ(first.data, state.maskCache.data) << "the result is a view of the cache";
    EXPECT_EQ(state.maskFrame, 5);
    EXPECT_EQ(state.maskRevision, state.previewRevision);

    // An edit without changed() is invisible to the cache: the same pixels come back, so no
    // second mask was built.
    state.settings.hsvLower = cv::Scalar(0, 0, 0);
    // Same index, same revision: the cached buffer comes back, so (0, 0) is still 0 even though a
    // lower bound of 0 now admits black.
    cv::Mat again = state.maskFor(frame, 5);
    EXPECT_EQ(again.data, first.data);
    EXPECT_EQ(again.at<uchar>(0, 0), 0);

    // Another index builds again (the first view is still held, so a new buffer must appear).
    cv::Mat other = state.maskFor(frame, 6);
    EXPECT_NE(other.data, first.data);
    // With the lower bound at 0 every pixel is in range, so the black corner is now 255.
    EXPECT_EQ(other.at<uchar>(0, 0), 255) << "built with the edited lower bound";
    EXPECT_EQ(state.maskFrame, 6);

    // So does the same index after changed().
    state.changed(false);
    // Same index 6 as before, but changed() raised the preview revision, so the key no longer
    // matches and a new mask is built.
    cv::Mat rebuilt = state.maskFor(frame, 6);
    EXPECT_NE(rebuilt.data, other.data);
    EXPECT_EQ(state.maskRevision, state.previewRevision);
    // A further call at the same index and revision returns the same buffer, showing the rebuilt
    // mask was cached.
    EXPECT_EQ(state.maskFor(frame, 6).data, rebuilt.data);
}

// A build that throws must leave the previous mask, index and revision in place.
TEST(ProjectState, FailedMaskBuildLeavesTheCacheAsItWas) {
    ProjectState state;
    state.resetForVideo("/videos/a.avi", 40, 25.0f, 64, 48);
    cv::Mat built = state.maskFor(squareFrame(), 3);
    // Kept to show the failed build does not advance the cache's revision.
    const auto revision = state.maskRevision;

    // The inner try checks the message and rethrows, so EXPECT_THROW still sees the runtime_error.
    EXPECT_THROW(
        {
            try {
                state.maskFor(cv::Mat(), 4);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Cannot process an empty frame.");
                throw;
            }
        },
        std::runtime_error);
    // The cache still points at the buffer built for index 3.
    EXPECT_EQ(state.maskCache.data, built.data);
    EXPECT_EQ(state.maskFrame, 3);
    EXPECT_EQ(state.maskRevision, revision);

    // The failed index is tried again on the next call; the cached one is still served.
    EXPECT_EQ(state.maskFor(squareFrame(), 3).data, built.data);
    // Index 4 now builds with a real frame; `built` still holds the old buffer, so the new mask
    // lives elsewhere.
    EXPECT_NE(state.maskFor(squareFrame(), 4).data, built.data);

    // The background source without a model fails too, and nothing is cached.
    state.settings.source = analysis::BackgroundModel;
    // changed() empties the cache first, so the -1 and empty cache below come from it and show the
    // failed build put nothing back.
    state.changed(false);
    EXPECT_THROW(state.maskFor(squareFrame(), 4), std::runtime_error);
    EXPECT_EQ(state.maskFrame, -1);
    EXPECT_TRUE(state.maskCache.empty());
}

// With no regions in the run, every blob is counted under region id 0.
TEST(ProjectState, PublishWithoutRegionsCountsUnderRegionZero) {
    ProjectState state;
    analysis::Result run;
    // Counts follow the processed frames in order: frame 0 has one blob, frame 2 two, frame 4
    // none, giving 1, 2, 0.
    run.processedFrames = {0, 2, 4};
    // Frame 2 has two detections, frame 4 none.
    run.blobs = {blob(0, 0, 10.0f), blob(2, 0, 20.0f), blob(2, 0, 30.0f)};
    state.publish(std::move(run));

    // The first publish on a fresh state takes the result revision from 0 to 1.
    EXPECT_EQ(state.resultRevision, 1u);
    ASSERT_TRUE(state.result);
    EXPECT_EQ(state.result->blobs.size(), 3u);
    EXPECT_EQ(state.frameAxis, (std::vector<double>{0.0, 2.0, 4.0}));
    ASSERT_EQ(state.countsByRegion.size(), 1u);
    EXPECT_EQ(state.countsByRegion.at(0), (std::vector<double>{1.0, 2.0, 0.0}));
    // Areas are listed per region in the order of the blob list, not per frame.
    EXPECT_EQ(state.areasByRegion.at(0), (std::vector<float>{10.0f, 20.0f, 30.0f}));
    // blobsByFrame has keys only for frames with blobs: 0 and 2, not 4.
    ASSERT_EQ(state.lookups.blobsByFrame.size(), 2u);
    EXPECT_EQ(state.lookups.blobsByFrame.at(2).size(), 2u);
    EXPECT_EQ(state.lookups.blobsByFrame.at(2)[1].area, 30.0f);
}

// A blob in an unknown region or an unprocessed frame is still in the area lists and the per-frame
// lookup, but adds to no count.
TEST(ProjectState, PublishListsButDoesNotCountStrayBlobs) {
    ProjectState state;
    analysis::Result run;
    // Regions are given out of id order; the series are keyed by id, not by position.
    run.regions = {region(3), region(1)};
    run.processedFrames = {10, 20};
    run.blobs = {blob(10, 3, 1.0f), blob(10, 1, 2.0f), blob(20, 3, 3.0f)};
    run.blobs.push_back(blob(20, 2, 4.0f)); // region 2 is not a region of the run
    run.blobs.push_back(blob(15, 1, 5.0f)); // frame 15 was not processed
    state.publish(std::move(run));

    // Count series exist only for the run's regions, 1 and 3.
    ASSERT_EQ(state.countsByRegion.size(), 2u) << "no key for region 2";
    EXPECT_EQ(state.countsByRegion.at(1), (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(state.countsByRegion.at(3), (std::vector<double>{1.0, 1.0}));
    // Region 1's areas include the blob at unprocessed frame 15 (area 5), and region 2 gets an
    // area list though it has no count series.
    EXPECT_EQ(state.areasByRegion.at(1), (std::vector<float>{2.0f, 5.0f}));
    EXPECT_EQ(state.areasByRegion.at(2), (std::vector<float>{4.0f}));
    EXPECT_EQ(state.areasByRegion.at(3), (std::vector<float>{1.0f, 3.0f}));
    EXPECT_EQ(state.lookups.blobsByFrame.at(15).size(), 1u);
    EXPECT_EQ(state.lookups.blobsByFrame.at(20).size(), 2u);
    EXPECT_EQ(state.lookups.blobsByFrame.at(20)[1].regionId, 2);
}

// Runs list their blobs and points frame by frame, and publish counts on that; lists in any other
// order still group and count the same.
TEST(ProjectState, PublishGroupsListsInAnyFrameOrder) {
    ProjectState state;
    analysis::Result run;
    // Counts follow this listed order: frame 30 has one blob, frame 10 three, frame 20 two, giving
    // 1, 3, 2.
    run.processedFrames = {30, 10, 20};
    run.blobs = {blob(20, 0, 1.0f), blob(10, 0, 2.0f), blob(20, 0, 3.0f),
                 blob(30, 0, 4.0f), blob(10, 0, 5.0f), blob(10, 0, 6.0f)};
    // Within a frame or an object the list order is kept: frame 20 holds ids 1, 3, 2, so its third
    // point is id 2; object 1 is listed at frame 20 then 10, so its second point is at frame 10.
    run.trajectories = {point(1, 20), point(2, 10), point(1, 10), point(3, 20), point(2, 20)};
    state.publish(std::move(run));
    EXPECT_EQ(state.countsByRegion.at(0), (std::vector<double>{1.0, 3.0, 2.0}));
    ASSERT_EQ(state.lookups.blobsByFrame.size(), 3u);
    EXPECT_EQ(state.lookups.blobsByFrame.at(10).size(), 3u);
    EXPECT_EQ(state.lookups.blobsByFrame.at(10)[1].area, 5.0f); // in the order of the list
    EXPECT_EQ(state.lookups.blobsByFrame.at(20)[1].area, 3.0f);
    ASSERT_EQ(state.lookups.pointsByFrame.at(20).size(), 3u);
    EXPECT_EQ(state.lookups.pointsByFrame.at(20)[2].id, 2);
    EXPECT_EQ(state.lookups.pointsByObject.at(2)[0].frame, 10);
    EXPECT_EQ(state.lookups.pointsByObject.at(1)[1].frame, 10);
}

TEST(ProjectState, PublishEdgeCasesOfTheFrameList) {
    {
        // No processed frames: every series is empty, the keys still exist.
        ProjectState state;
        analysis::Result run;
        // Region 2 has a blob but no frame was processed, so its count series exists and is empty
        // while its area list and the frame-7 lookup still fill.
        run.regions = {region(2)};
        run.blobs = {blob(7, 2, 9.0f)};
        state.publish(std::move(run));
        EXPECT_TRUE(state.frameAxis.empty());
        ASSERT_EQ(state.countsByRegion.size(), 1u);
        EXPECT_TRUE(state.countsByRegion.at(2).empty());
        EXPECT_EQ(state.areasByRegion.at(2).size(), 1u);
        EXPECT_EQ(state.lookups.blobsByFrame.at(7).size(), 1u);
    }
    {
        // A frame listed twice counts at its later position.
        ProjectState state;
        analysis::Result run;
        // Frame 5 appears at positions 0 and 2; its one blob is counted only at position 2,
        // leaving 0 at position 0.
        run.processedFrames = {5, 6, 5};
        run.blobs = {blob(5, 0, 1.0f)};
        state.publish(std::move(run));
        EXPECT_EQ(state.frameAxis, (std::vector<double>{5.0, 6.0, 5.0}));
        EXPECT_EQ(state.countsByRegion.at(0), (std::vector<double>{0.0, 0.0, 1.0}));
    }
}

// Points are grouped by frame and by object id, each group in list order.
TEST(ProjectState, PublishGroupsTrajectoriesByFrameAndObjectInOrder) {
    ProjectState state;
    analysis::Result run;
    run.tracking = true;
    run.processedFrames = {0, 1};
    run.trajectories = {point(1, 0), point(2, 0), point(2, 1), point(1, 1)};
    state.publish(std::move(run));

    ASSERT_EQ(state.lookups.pointsByFrame.size(), 2u);
    EXPECT_EQ(state.lookups.pointsByFrame.at(0)[0].id, 1);
    EXPECT_EQ(state.lookups.pointsByFrame.at(0)[1].id, 2);
    EXPECT_EQ(state.lookups.pointsByFrame.at(1)[0].id, 2);
    ASSERT_EQ(state.lookups.pointsByObject.at(1).size(), 2u);
    EXPECT_EQ(state.lookups.pointsByObject.at(1)[0].frame, 0);
    EXPECT_EQ(state.lookups.pointsByObject.at(1)[1].frame, 1);
    // The second point of object 2 is point(2, 1), whose x is 2 * 100 + 1 = 201.
    EXPECT_EQ(state.lookups.pointsByObject.at(2)[1].x, 201.0f);
}

// A second publish must drop every series and lookup of the first, including region keys and
// trajectories the new run lacks.
TEST(ProjectState, SecondPublishReplacesEverything) {
    ProjectState state;
    analysis::Result first;
    first.regions = {region(1), region(2)};
    first.processedFrames = {0, 1, 2};
    first.blobs = {blob(0, 1, 1.0f), blob(1, 2, 2.0f)};
    first.trajectories = {point(4, 0)};
    state.publish(std::move(first));
    // Kept to show publish leaves the preview revision alone.
    const auto preview = state.previewRevision;

    analysis::Result second;
    second.processedFrames = {8};
    second.blobs = {blob(8, 0, 3.0f)};
    state.publish(std::move(second));

    // Each publish adds one to the result revision: two publishes give 2.
    EXPECT_EQ(state.resultRevision, 2u);
    EXPECT_EQ(state.previewRevision, preview);
    EXPECT_EQ(state.result->processedFrames, (std::vector<int>{8}));
    EXPECT_EQ(state.frameAxis, (std::vector<double>{8.0}));
    // The first run's regions 1 and 2 are gone; the second run has none, so only region 0 remains.
    ASSERT_EQ(state.countsByRegion.size(), 1u);
    EXPECT_EQ(state.countsByRegion.at(0), (std::vector<double>{1.0}));
    ASSERT_EQ(state.areasByRegion.size(), 1u);
    ASSERT_EQ(state.lookups.blobsByFrame.size(), 1u);
    EXPECT_TRUE(state.lookups.pointsByFrame.empty());
    EXPECT_TRUE(state.lookups.pointsByObject.empty());
}
