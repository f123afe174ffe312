// Blob detection: the outer outlines of the white areas of a mask, region by region, kept when
// their polygon area exceeds the minimum and described in full-frame pixels; the batch run also
// takes each region's outlines for its mask image. Keeps nothing between calls and never copies
// or changes the mask's pixels.
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace analysis {

std::vector<Blob> detect(const cv::Mat& mask, int frame, const std::vector<Region>& regions,
                         double minArea) {
    std::vector<std::vector<cv::Point>> contours;
    return detail::detect(mask, frame, regions, minArea, contours, nullptr);
}

std::vector<Blob> detail::detect(const cv::Mat& mask, int frame, const std::vector<Region>& regions,
                                 double minArea, std::vector<std::vector<cv::Point>>& contours,
                                 const RegionContours& eachRegion) {
    std::vector<Region> work = regions;
    if (work.empty())
        work.push_back(Region{0, 0, 0, mask.cols, mask.rows}); // the whole frame as region 0

    const cv::Rect maskRect(0, 0, mask.cols, mask.rows);
    std::vector<Blob> blobs;
    for (size_t r = 0; r < work.size(); ++r) {
        const Region& region = work[r];
        // cv::Rect's intersection gives the all-zero rectangle when either side is empty, so a
        // region of zero size passes only at the origin. OpenCV 4.6 forms it without overflow.
        const cv::Rect rect(region.x, region.y, region.width, region.height);
        if ((rect & maskRect) != rect)
            throw std::runtime_error("Region is outside the mask.");

        // A view that shares the mask's pixels. findContours (OpenCV 4.x) works on a bordered
        // copy of its own, so the mask stays as it is. Points are relative to the region.
        const cv::Mat view = mask(rect);
        contours.clear();
        cv::findContours(view, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);

        int index = 0;
        for (const std::vector<cv::Point>& contour : contours) {
            // The polygon through the boundary pixel centres: an n x n square has (n - 1)^2.
            const double area = cv::contourArea(contour, false);
            if (!(area > minArea))
                continue;
            const cv::Moments m = cv::moments(contour);
            if (m.m00 == 0)
                continue;

            Blob blob;
            blob.frame = frame;
            blob.regionId = region.id;
            blob.index = index++;
            blob.area = static_cast<float>(area);
            blob.bbox = cv::boundingRect(contour) + cv::Point(region.x, region.y);
            blob.centroid = cv::Point2f(static_cast<float>(m.m10 / m.m00 + region.x),
                                        static_cast<float>(m.m01 / m.m00 + region.y));
            blobs.push_back(blob);
        }
        if (eachRegion)
            eachRegion(r, region, contours);
    }
    return blobs;
}

} // namespace analysis
