// .NET binding of the quorvane C library: P/Invoke declarations of every export over
// blittable records laid out as the header lays them out, and a small API on top.
//
// Every buffer the library returns is held by a QuorvaneBuffer (a SafeHandle whose release
// calls the library's freeBuff), so the library's allocator is always the one that frees it,
// however the caller's code leaves. Every failing status raises a QuorvaneException that
// carries the status.
using System;
using System.Runtime.InteropServices;

namespace Quorvane
{
    /// <summary>A geodetic point: longitude (deg), latitude (deg), height (m). LONGITUDE FIRST.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 24)]
    public struct GeoPoint
    {
        [FieldOffset(0)] public double Lon;
        [FieldOffset(8)] public double Lat;
        [FieldOffset(16)] public double Height;
        public GeoPoint(double lon, double lat, double height) { Lon = lon; Lat = lat; Height = height; }
    }

    /// <summary>An ECEF position (m).</summary>
    [StructLayout(LayoutKind.Explicit, Size = 24)]
    public struct EcefPoint
    {
        [FieldOffset(0)] public double X;
        [FieldOffset(8)] public double Y;
        [FieldOffset(16)] public double Z;
        public EcefPoint(double x, double y, double z) { X = x; Y = y; Z = z; }
    }

    /// <summary>A satellite's ECEF position (m) and Earth-fixed velocity (m/s).</summary>
    [StructLayout(LayoutKind.Explicit, Size = 48)]
    public struct SatState
    {
        [FieldOffset(0)] public double X;
        [FieldOffset(8)] public double Y;
        [FieldOffset(16)] public double Z;
        [FieldOffset(24)] public double Vx;
        [FieldOffset(32)] public double Vy;
        [FieldOffset(40)] public double Vz;
        public SatState(double x, double y, double z, double vx, double vy, double vz)
        { X = x; Y = y; Z = z; Vx = vx; Vy = vy; Vz = vz; }
    }

    /// <summary>Grid bounds (deg). LATITUDE PAIR FIRST.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 32)]
    public struct GridRegion
    {
        [FieldOffset(0)] public double LatMin;
        [FieldOffset(8)] public double LatMax;
        [FieldOffset(16)] public double LonMin;
        [FieldOffset(24)] public double LonMax;
        public GridRegion(double latMin, double latMax, double lonMin, double lonMax)
        { LatMin = latMin; LatMax = latMax; LonMin = lonMin; LonMax = lonMax; }
    }

    /// <summary>The numbers of one error ellipse (see the header's EllipseParameters).</summary>
    [StructLayout(LayoutKind.Explicit, Size = 80)]
    public struct EllipseParameters
    {
        [FieldOffset(0)] public double EastVariance;
        [FieldOffset(8)] public double NorthVariance;
        [FieldOffset(16)] public double EastNorthCovariance;
        [FieldOffset(24)] public double SigmaMajor;
        [FieldOffset(32)] public double SigmaMinor;
        [FieldOffset(40)] public double Phi;
        [FieldOffset(48)] public double Kappa;
        [FieldOffset(56)] public double AzimuthDeg;
        [FieldOffset(64)] public double Cep50;
        [FieldOffset(72)] public double R95;
    }

    [StructLayout(LayoutKind.Explicit, Size = 96)]
    public struct ConstellationSensor
    {
        [FieldOffset(0)] public int Kind;
        [FieldOffset(4)] public int Reserved;
        [FieldOffset(8)] public double X;
        [FieldOffset(16)] public double Y;
        [FieldOffset(24)] public double Z;
        [FieldOffset(32)] public double Vx;
        [FieldOffset(40)] public double Vy;
        [FieldOffset(48)] public double Vz;
        [FieldOffset(56)] public double SigmaPos;
        [FieldOffset(64)] public double SigmaVel;
        [FieldOffset(72)] public double Lon;
        [FieldOffset(80)] public double Lat;
        [FieldOffset(88)] public double Height;

        public static ConstellationSensor Satellite(SatState s, double sigmaPos, double sigmaVel)
        {
            return new ConstellationSensor { Kind = Native.SENSOR_SATELLITE, X = s.X, Y = s.Y, Z = s.Z,
                                             Vx = s.Vx, Vy = s.Vy, Vz = s.Vz,
                                             SigmaPos = sigmaPos, SigmaVel = sigmaVel };
        }

        public static ConstellationSensor Ground(double lon, double lat, double height)
        {
            return new ConstellationSensor { Kind = Native.SENSOR_GROUND, Lon = lon, Lat = lat,
                                             Height = height };
        }
    }

    [StructLayout(LayoutKind.Explicit, Size = 32)]
    public struct ConstellationMeasurement
    {
        [FieldOffset(0)] public int Kind;
        [FieldOffset(4)] public int SensorA;
        [FieldOffset(8)] public int SensorB;
        [FieldOffset(12)] public int Reference;
        [FieldOffset(16)] public double Sigma;
        [FieldOffset(24)] public double Carrier;
    }

    [StructLayout(LayoutKind.Explicit, Size = 32)]
    public struct ConstellationReference
    {
        [FieldOffset(0)] public double Lon;
        [FieldOffset(8)] public double Lat;
        [FieldOffset(16)] public double Height;
        [FieldOffset(24)] public double Carrier;
    }

    /// <summary>One difference's signal: noise bandwidth (Hz), integration time (s), the rms
    /// bandwidth and duration as fractions of them, the detection threshold (dB).</summary>
    [StructLayout(LayoutKind.Explicit, Size = 40)]
    public struct ConstellationSignalTerms
    {
        [FieldOffset(0)] public double Bandwidth;
        [FieldOffset(8)] public double IntegrationTime;
        [FieldOffset(16)] public double RmsBandwidthFactor;
        [FieldOffset(24)] public double RmsDurationFactor;
        [FieldOffset(32)] public double ThresholdDb;

        /// <summary>The terms of one difference; a flat spectrum, a rectangular window and the
        /// library's detection threshold unless given.</summary>
        public ConstellationSignalTerms(double bandwidth, double integrationTime,
            double rmsBandwidthFactor = Native.FLAT_RMS_FACTOR,
            double rmsDurationFactor = Native.FLAT_RMS_FACTOR,
            double thresholdDb = Native.DEFAULT_THRESHOLD_DB)
        {
            Bandwidth = bandwidth; IntegrationTime = integrationTime;
            RmsBandwidthFactor = rmsBandwidthFactor; RmsDurationFactor = rmsDurationFactor;
            ThresholdDb = thresholdDb;
        }
    }

    /// <summary>One sensor's link: G/T (dB/K), fixed losses (dB), downlink C/N0 (dB-Hz,
    /// +infinity for none).</summary>
    [StructLayout(LayoutKind.Explicit, Size = 24)]
    public struct ConstellationLink
    {
        [FieldOffset(0)] public double GOverT;
        [FieldOffset(8)] public double FixedLoss;
        [FieldOffset(16)] public double DownlinkCn0;

        /// <summary>One sensor's link; no fixed losses and no downlink unless given.</summary>
        public ConstellationLink(double gOverT, double fixedLoss = 0.0,
                                 double downlinkCn0 = double.PositiveInfinity)
        {
            GOverT = gOverT; FixedLoss = fixedLoss; DownlinkCn0 = downlinkCn0;
        }
    }

    /// <summary>The emitter's signal (EIRP dBW, carrier Hz) and every sensor's link.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 48)]
    public unsafe struct ConstellationSignal
    {
        [FieldOffset(0)] public ConstellationPart Part;  // kind PART_SIGNAL
        [FieldOffset(16)] public ConstellationSignalTerms* Terms;
        [FieldOffset(24)] public ConstellationLink* Links;
        [FieldOffset(32)] public double Eirp;
        [FieldOffset(40)] public double Carrier;
    }

    /// <summary>One difference's bound at one point: the channels' SNRs (dB), the output SNR
    /// (dB), the sigma (s or Hz, NaN below the threshold).</summary>
    [StructLayout(LayoutKind.Explicit, Size = 32)]
    public struct ConstellationSignalBound
    {
        [FieldOffset(0)] public double SnrADb;
        [FieldOffset(8)] public double SnrBDb;
        [FieldOffset(16)] public double OutputSnrDb;
        [FieldOffset(24)] public double Sigma;
    }

    [StructLayout(LayoutKind.Explicit, Size = 64)]
    public unsafe struct ConstellationDescription
    {
        [FieldOffset(0)] public int Size;
        [FieldOffset(4)] public int Version;
        [FieldOffset(8)] public int SensorCount;
        [FieldOffset(12)] public int MeasurementCount;
        [FieldOffset(16)] public int ReferenceCount;
        [FieldOffset(20)] public int Noise;
        [FieldOffset(24)] public ConstellationSensor* Sensors;
        [FieldOffset(32)] public ConstellationMeasurement* Measurements;
        [FieldOffset(40)] public ConstellationReference* References;
        [FieldOffset(48)] public double Height;
        [FieldOffset(56)] public double SigmaHeight;
    }

    /// <summary>The header of an optional part of a constellation description.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 16)]
    public unsafe struct ConstellationPart
    {
        [FieldOffset(0)] public int Kind;
        [FieldOffset(4)] public int Size;
        [FieldOffset(8)] public ConstellationPart* Next;
    }

    /// <summary>Line of sight per point: the measurements whose sensors a point sees.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 32)]
    public struct ConstellationSight
    {
        [FieldOffset(0)] public ConstellationPart Part;
        [FieldOffset(16)] public double ElevationMaskDeg;
        [FieldOffset(24)] public int Ground;
        [FieldOffset(28)] public int Reserved;
    }

    /// <summary>Every satellite's reported-state covariance: 36 doubles per sensor, row-major
    /// 6 x 6 in ECEF over (x, y, z, vx, vy, vz), m and m/s; Given (sensor count flags, or NULL
    /// for all) says which satellites take theirs instead of SigmaPos and SigmaVel.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 32)]
    public unsafe struct ConstellationSatelliteCovariance
    {
        [FieldOffset(0)] public ConstellationPart Part;  // kind PART_SATELLITE_COVARIANCE
        [FieldOffset(16)] public double* Covariances;
        [FieldOffset(24)] public int* Given;
    }

    /// <summary>A description followed by its list of optional parts.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 72)]
    public unsafe struct ConstellationWithParts
    {
        [FieldOffset(0)] public ConstellationDescription Description;
        [FieldOffset(64)] public ConstellationPart* Parts;
    }

    /// <summary>The bound on a time and a frequency difference from the signal.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 40)]
    public struct SignalSigmas
    {
        [FieldOffset(0)] public double SigmaTime;
        [FieldOffset(8)] public double SigmaFreq;
        [FieldOffset(16)] public double EffectiveSnrDb;
        [FieldOffset(24)] public double OutputSnrDb;
        [FieldOffset(32)] public int AboveThreshold;
        [FieldOffset(36)] public int Reserved;
    }

    /// <summary>The outcome of one solve (see Solve_Constellation).</summary>
    [StructLayout(LayoutKind.Explicit, Size = 64)]
    public struct SolveResult
    {
        [FieldOffset(0)] public double Lon;
        [FieldOffset(8)] public double Lat;
        [FieldOffset(16)] public double Height;
        [FieldOffset(24)] public double X;
        [FieldOffset(32)] public double Y;
        [FieldOffset(40)] public double Z;
        [FieldOffset(48)] public double Cost;
        [FieldOffset(56)] public int Status;
        [FieldOffset(60)] public int Iterations;
    }

    /// <summary>How Monte Carlo trials run (see Monte_Carlo_Constellation).</summary>
    [StructLayout(LayoutKind.Explicit, Size = 72)]
    public struct TrialOptions
    {
        [FieldOffset(0)] public int Size;
        [FieldOffset(4)] public int Trials;
        [FieldOffset(8)] public ulong Seed;
        [FieldOffset(16)] public long FirstIndex;
        [FieldOffset(24)] public int Start;
        [FieldOffset(28)] public int MaxIterations;
        [FieldOffset(32)] public double PriorSigma;
        [FieldOffset(40)] public double StartLon;
        [FieldOffset(48)] public double StartLat;
        [FieldOffset(56)] public double AmbiguitySigmas;
        [FieldOffset(64)] public double Tolerance;
    }

    /// <summary>The trials at one point.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 128)]
    public struct TrialSummary
    {
        [FieldOffset(0)] public double EastVariance;
        [FieldOffset(8)] public double NorthVariance;
        [FieldOffset(16)] public double EastNorthCovariance;
        [FieldOffset(24)] public double UpVariance;
        [FieldOffset(32)] public double BiasEast;
        [FieldOffset(40)] public double BiasNorth;
        [FieldOffset(48)] public double BiasUp;
        [FieldOffset(56)] public double Cep50;
        [FieldOffset(64)] public double Ratio;
        [FieldOffset(72)] public double BoundEastVariance;
        [FieldOffset(80)] public double BoundNorthVariance;
        [FieldOffset(88)] public double BoundEastNorthCovariance;
        [FieldOffset(96)] public double FailedFraction;
        [FieldOffset(104)] public double AmbiguousFraction;
        [FieldOffset(112)] public double MeanIterations;
        [FieldOffset(120)] public int Trials;
        [FieldOffset(124)] public int Kept;
    }

    /// <summary>A buffer returned by the library, released with the library's freeBuff.</summary>
    public sealed class QuorvaneBuffer : SafeHandle
    {
        public QuorvaneBuffer() : base(IntPtr.Zero, true) { }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle() { Native.freeBuff(handle); return true; }

        /// <summary>The first n doubles, copied out.</summary>
        public double[] Copy(long n)
        {
            var v = new double[n];
            if (n > 0) Marshal.Copy(handle, v, 0, checked((int)n));
            return v;
        }
    }

    /// <summary>The exports as the header declares them (cdecl, undecorated names).</summary>
    public static unsafe class Native
    {
        const string Lib = "quorvane";

        public const int OK = 0;
        public const int ERROR_NULL_POINTER = -1;
        public const int ERROR_NEGATIVE_COUNT = -2;
        public const int ERROR_INTERNAL = -3;
        public const int ERROR_VERSION = -4;
        public const int ERROR_NO_MEASUREMENTS = -5;
        public const int ERROR_TOO_MANY = -6;
        public const int ERROR_KIND = -7;
        public const int ERROR_SENSOR_INDEX = -8;
        public const int ERROR_REFERENCE_INDEX = -9;
        public const int ERROR_FIXED_FDOA = -10;
        public const int ERROR_SIGMA = -11;
        public const int ERROR_SHARED_SIGMA = -12;
        public const int ERROR_SOURCE = -13;
        public const int ERROR_SIGNAL = -14;
        public const int ERROR_PART = -15;
        public const int CONSTELLATION_VERSION_PARTS = 2;
        public const int PART_SIGHT = 1;
        public const int SIGHT_GROUND_MASKED = 0, SIGHT_GROUND_ALWAYS = 1;
        public const double FLAT_RMS_FACTOR = 0.28867513459481287;
        public const double DEFAULT_THRESHOLD_DB = 10.0;
        public const int ERROR_NO_SIGNAL = -16;
        public const int SOLVE_CONVERGED = 0, SOLVE_DIVERGED = 1, SOLVE_ITERATION_LIMIT = 2,
                         SOLVE_LEFT_EARTH = 3;
        public const int START_PRIOR = 0, START_FIXED = 1;
        public const int ELLIPSE_CONTOUR_LENGTH = 1258;
        public const int CONSTELLATION_VERSION = 1;
        public const int PART_SIGNAL = 2;
        public const int SENSOR_SATELLITE = 0, SENSOR_GROUND = 1;
        public const int MEASUREMENT_TDOA = 0, MEASUREMENT_FDOA = 1;
        public const int NOISE_INDEPENDENT = 0, NOISE_SHARED = 1;
        public const int SOURCE_MEASUREMENT = 0, SOURCE_RECEIVER = 1, SOURCE_POSITION = 2,
                         SOURCE_VELOCITY = 3, SOURCE_HEIGHT = 4, SOURCE_RADIAL = 5,
                         SOURCE_ALONG_TRACK = 6, SOURCE_CROSS_TRACK = 7;
        public const int MEASUREMENT_AZIMUTH = 2, MEASUREMENT_ELEVATION = 3;
        public const int PART_SATELLITE_COVARIANCE = 3;
        public const int PART_MAX_COUNT = 16;
        public const int CONSTELLATION_MAX_COUNT = 1024;
        public const double CONSTELLATION_MAX_SIGMA = 1e100;
        public const double EARTH_A = 6378137.4;
        public const double EARTH_E2 = 0.006694380069977785;
        public const double BOLTZMANN_DBW = -228.6;
        public const int VERSION_MAJOR = 1, VERSION_MINOR = 0, VERSION_PATCH = 0;

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern QuorvaneBuffer GDOP_Matrix_2X1D(EcefPoint* sat1, EcefPoint* sat2,
            GeoPoint* station, GeoPoint* refStation, GridRegion* region, double step,
            double sigmaTime, double sigmaSatPos, int* dims);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern QuorvaneBuffer Error_Ellipse_2X1D(EcefPoint* sat1, EcefPoint* sat2,
            GeoPoint* station, GeoPoint* refStation, GeoPoint* target, double sigmaTime,
            double sigmaSatPos, double probability, int* count);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern QuorvaneBuffer GDOP_Matrix_DTFO(SatState* sat1, SatState* sat2,
            GeoPoint* refStation, GridRegion* region, double step, double sigmaTime,
            double sigmaFreq, double sigmaSatPos, double sigmaSatVel, double carrierFreq,
            double refCarrierFreq, int* dims);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern QuorvaneBuffer Error_Ellipse_DTFO(SatState* sat1, SatState* sat2,
            GeoPoint* refStation, GeoPoint* target, double sigmaTime, double sigmaFreq,
            double sigmaSatPos, double sigmaSatVel, double carrierFreq, double refCarrierFreq,
            double probability, int* count);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern QuorvaneBuffer GDOP_Matrix_2DFO(SatState* sat1, SatState* sat2,
            SatState* sat3, GridRegion* region, double step, double sigmaFreq,
            double sigmaSatPos, double sigmaSatVel, double carrierFreq, int* dims);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern QuorvaneBuffer Error_Ellipse_2DFO(SatState* sat1, SatState* sat2,
            SatState* sat3, GeoPoint* target, double sigmaFreq, double sigmaSatPos,
            double sigmaSatVel, double carrierFreq, double probability, int* count);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern void freeBuff(IntPtr p);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Covariance_Points_2X1D(EcefPoint* sat1, EcefPoint* sat2,
            GeoPoint* station, GeoPoint* refStation, double sigmaTime, double sigmaSatPos,
            double* lonLat, long count, double* covariances);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Covariance_Points_DTFO(SatState* sat1, SatState* sat2,
            GeoPoint* refStation, double sigmaTime, double sigmaFreq, double sigmaSatPos,
            double sigmaSatVel, double carrierFreq, double refCarrierFreq, double* lonLat,
            long count, double* covariances);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Covariance_Points_2DFO(SatState* sat1, SatState* sat2,
            SatState* sat3, double sigmaFreq, double sigmaSatPos, double sigmaSatVel,
            double carrierFreq, double* lonLat, long count, double* covariances);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Ellipse_Parameters(double* covariance, GeoPoint* target,
            double probability, EllipseParameters* output);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Library_Version(int* major, int* minor, int* patch);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Elevation_Points(EcefPoint* sensors, int sensorCount,
            double* lonLat, int pointCount, double height, double* elevationDeg);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern QuorvaneBuffer GDOP_Matrix_Masked_2X1D(EcefPoint* sat1, EcefPoint* sat2,
            GeoPoint* station, GeoPoint* refStation, GridRegion* region, double step,
            double sigmaTime, double sigmaSatPos, double elevationMaskDeg, byte* visible,
            long visibleCount, int* dims);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern QuorvaneBuffer GDOP_Matrix_Masked_DTFO(SatState* sat1, SatState* sat2,
            GeoPoint* refStation, GridRegion* region, double step, double sigmaTime,
            double sigmaFreq, double sigmaSatPos, double sigmaSatVel, double carrierFreq,
            double refCarrierFreq, double elevationMaskDeg, byte* visible, long visibleCount,
            int* dims);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern QuorvaneBuffer GDOP_Matrix_Masked_2DFO(SatState* sat1, SatState* sat2,
            SatState* sat3, GridRegion* region, double step, double sigmaFreq,
            double sigmaSatPos, double sigmaSatVel, double carrierFreq, double elevationMaskDeg,
            byte* visible, long visibleCount, int* dims);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Visibility_Points(EcefPoint* sensors, int sensorCount,
            double* lonLat, int pointCount, double height, double elevationMaskDeg,
            byte* visible);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Check_Constellation(ConstellationDescription* description);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Covariance_Points_Constellation(
            ConstellationDescription* description, double* lonLat, long count,
            double* covariances);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Budget_Points_Constellation(
            ConstellationDescription* description, double* lonLat, long count, int sourceKind,
            int sourceIndex, double* covariances);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern QuorvaneBuffer GDOP_Matrix_Constellation(
            ConstellationDescription* description, GridRegion* region, double step, int* dims);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern QuorvaneBuffer Error_Ellipse_Constellation(
            ConstellationDescription* description, GeoPoint* target, double probability,
            int* count);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Measurements_Used_Constellation(
            ConstellationDescription* description, double* lonLat, long count, int* used);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Solve_Constellation(ConstellationDescription* description,
            double* measured, double* referenceMeasured, GeoPoint* start, int maxIterations,
            double tolerance, SolveResult* result);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Monte_Carlo_Constellation(ConstellationDescription* description,
            TrialOptions* options, double* lonLat, long count, TrialSummary* summaries,
            double* solutions);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Signal_Sigmas(double snr1Db, double snr2Db, double bandwidth,
            double integrationTime, double rmsBandwidthFactor, double rmsDurationFactor,
            double thresholdDb, SignalSigmas* output);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Signal_Points_Constellation(
            ConstellationDescription* description, double* lonLat, long count,
            ConstellationSignalBound* bounds);
    }

    /// <summary>A failing status of the library, or a call that produced nothing.</summary>
    public sealed class QuorvaneException : Exception
    {
        public int Status { get; private set; }
        public QuorvaneException(int status, string message) : base(message) { Status = status; }

        // The failing statuses -1, -2, ... in order: the header's name and what each means.
        static readonly string[] Names =
        {
            "NULL_POINTER", "NEGATIVE_COUNT", "INTERNAL", "VERSION", "NO_MEASUREMENTS", "TOO_MANY",
            "KIND", "SENSOR_INDEX", "REFERENCE_INDEX", "FIXED_FDOA", "SIGMA", "SHARED_SIGMA",
            "SOURCE", "SIGNAL", "PART", "NO_SIGNAL",
        };
        static readonly string[] Meanings =
        {
            "a required argument is missing",
            "a count is negative",
            "an internal failure",
            "the description's size or version",
            "no measurement",
            "more entries than the library accepts",
            "an unknown or unsupported sensor, measurement, noise or start kind",
            "a measurement names a sensor that does not exist, or the same sensor twice",
            "a measurement names a reference that does not exist",
            "a frequency difference between two ground receivers",
            "a standard deviation is negative or not finite",
            "shared noise: differences sharing a sensor give it different sigmas or signal terms",
            "an error source the description does not have",
            "a signal term out of its range",
            "an optional part of the description is malformed or not accepted here",
            "the description has no signal",
        };

        /// <summary>What a status means, with the header's name for it.</summary>
        public static string Text(int status)
        {
            int k = -status - 1;
            if (k < 0 || k >= Names.Length) return "status " + status;
            return Meanings[k] + " (QUORVANE_ERROR_" + Names[k] + ", status " + status + ")";
        }

        internal static void Check(int status, string call)
        {
            if (status != Native.OK) throw new QuorvaneException(status, call + ": " + Text(status));
        }
    }

    /// <summary>A GDOP map: Values[i, j] (m) at Lat[i], Lon[j] (deg).</summary>
    public class GdopMap
    {
        public double[,] Values;
        public double[] Lat;
        public double[] Lon;
    }

    /// <summary>A GDOP map under an elevation mask: Values is NaN where a satellite is below
    /// the mask, and Visible[i, j] says whether every satellite clears it at that node.</summary>
    public sealed class MaskedGdopMap : GdopMap
    {
        public bool[,] Visible;
    }

    /// <summary>The emitter's signal and every sensor's link: the differences' sigmas then
    /// come from it (their Sigma fields are not read; an angle keeps its own).</summary>
    public sealed class SignalPart
    {
        /// <summary>The emitter's EIRP (dBW).</summary>
        public double Eirp;
        /// <summary>The emitter's carrier for the path loss (Hz).</summary>
        public double Carrier;
        /// <summary>One entry for every measurement, or one per measurement.</summary>
        public ConstellationSignalTerms[] Terms = new ConstellationSignalTerms[0];
        /// <summary>One entry per sensor.</summary>
        public ConstellationLink[] Links = new ConstellationLink[0];
    }

    /// <summary>A constellation: sensors, measurements (0-based sensor indices, reference -1
    /// for none), references, the noise model, the emitter's height, and the optional parts:
    /// line of sight, the signal, the satellites' covariances.</summary>
    public sealed class Constellation
    {
        public ConstellationSensor[] Sensors = new ConstellationSensor[0];
        public ConstellationMeasurement[] Measurements = new ConstellationMeasurement[0];
        public ConstellationReference[] References = new ConstellationReference[0];
        public int Noise = Native.NOISE_INDEPENDENT;
        public double Height;
        public double SigmaHeight;
        /// <summary>Line of sight per point: the elevation mask (deg), or null for none.</summary>
        public double? ElevationMaskDeg;
        public bool GroundAlwaysInSight;
        /// <summary>The signal, or null: the measurements' own sigmas.</summary>
        public SignalPart Signal;
        /// <summary>Each satellite's reported-state error, [sensor, row, col]: a 6 x 6 ECEF
        /// covariance over (x, y, z, vx, vy, vz) (m^2, m^2/s, m^2/s^2) per sensor, taken
        /// instead of its SigmaPos and SigmaVel (a ground receiver's is not read); or null
        /// for none.</summary>
        public double[,,] SatelliteCovariances;
        /// <summary>Which satellites take their covariance (one flag per sensor), the others
        /// keeping their sigmas; null: every satellite takes its covariance.</summary>
        public bool[] SatelliteCovarianceGiven;

        public static ConstellationMeasurement Tdoa(int a, int b, double sigmaS, int reference = -1)
        {
            return new ConstellationMeasurement { Kind = Native.MEASUREMENT_TDOA, SensorA = a,
                                                  SensorB = b, Reference = reference, Sigma = sigmaS };
        }

        public static ConstellationMeasurement Fdoa(int a, int b, double sigmaHz, double carrierHz,
                                                    int reference = -1)
        {
            return new ConstellationMeasurement { Kind = Native.MEASUREMENT_FDOA, SensorA = a,
                                                  SensorB = b, Reference = reference, Sigma = sigmaHz,
                                                  Carrier = carrierHz };
        }

        /// <summary>The azimuth of the emitter seen from one sensor, clockwise from North.</summary>
        public static ConstellationMeasurement Azimuth(int sensor, double sigmaDeg)
        {
            return new ConstellationMeasurement { Kind = Native.MEASUREMENT_AZIMUTH, SensorA = sensor,
                                                  SensorB = -1, Reference = -1, Sigma = sigmaDeg };
        }

        /// <summary>The elevation of the emitter seen from one sensor.</summary>
        public static ConstellationMeasurement Elevation(int sensor, double sigmaDeg)
        {
            return new ConstellationMeasurement { Kind = Native.MEASUREMENT_ELEVATION, SensorA = sensor,
                                                  SensorB = -1, Reference = -1, Sigma = sigmaDeg };
        }

        internal unsafe delegate T WithDescription<T>(ConstellationDescription* d);

        static ArgumentException Bad(string call, string what)
        {
            return new ArgumentException(call + ": " + what);
        }

        // The signal's terms, one per measurement; its links, one per sensor.
        ConstellationSignalTerms[] TermsFor(string call, int measurements, int sensors)
        {
            var t = Signal.Terms;
            var l = Signal.Links;
            if (t == null || (t.Length != 1 && t.Length != measurements))
                throw Bad(call, "Signal.Terms must hold 1 entry or one per measurement (" + measurements +
                          "), got " + (t == null ? "none" : t.Length.ToString()));
            if ((l == null ? 0 : l.Length) != sensors)
                throw Bad(call, "Signal.Links must hold one entry per sensor (" + sensors + "), got " +
                          (l == null ? 0 : l.Length));
            if (t.Length == measurements) return t;
            var all = new ConstellationSignalTerms[measurements];
            for (int k = 0; k < measurements; ++k) all[k] = t[0];
            return all;
        }

        // The covariances' flags as the library's, after their shapes are checked.
        int[] GivenFor(string call, int sensors)
        {
            var S = SatelliteCovariances;
            if (S.GetLength(0) != sensors || S.GetLength(1) != 6 || S.GetLength(2) != 6)
                throw Bad(call, "SatelliteCovariances must be " + sensors + " x 6 x 6 (one 6 x 6 per sensor), got " +
                          S.GetLength(0) + " x " + S.GetLength(1) + " x " + S.GetLength(2));
            var g = SatelliteCovarianceGiven;
            if (g == null) return null;
            if (g.Length != sensors)
                throw Bad(call, "SatelliteCovarianceGiven must hold one flag per sensor (" + sensors +
                          "), got " + g.Length);
            return Array.ConvertAll(g, b => b ? 1 : 0);
        }

        /// <summary>Calls f with the description over these arrays, pinned for the call (a
        /// description with parts when it has any or an angle of arrival); call names the
        /// export in what a bad shape raises.</summary>
        internal unsafe T Use<T>(string call, WithDescription<T> f)
        {
            var sensors = Sensors ?? new ConstellationSensor[0];
            var measurements = Measurements ?? new ConstellationMeasurement[0];
            var references = References ?? new ConstellationReference[0];
            var terms = Signal == null ? null : TermsFor(call, measurements.Length, sensors.Length);
            var links = Signal == null ? null : Signal.Links;
            var given = SatelliteCovariances == null ? null : GivenFor(call, sensors.Length);
            bool angles = false;
            foreach (var m in measurements)
                angles |= m.Kind == Native.MEASUREMENT_AZIMUTH || m.Kind == Native.MEASUREMENT_ELEVATION;
            fixed (ConstellationSensor* s = sensors)
            fixed (ConstellationMeasurement* m = measurements)
            fixed (ConstellationReference* r = references)
            fixed (ConstellationSignalTerms* t = terms)
            fixed (ConstellationLink* l = links)
            fixed (double* cov = SatelliteCovariances)
            fixed (int* g = given)
            {
                var w = new ConstellationWithParts();
                w.Description = new ConstellationDescription
                {
                    Size = sizeof(ConstellationDescription),
                    Version = Native.CONSTELLATION_VERSION,
                    SensorCount = sensors.Length,
                    MeasurementCount = measurements.Length,
                    ReferenceCount = references.Length,
                    Noise = Noise,
                    Sensors = s,
                    Measurements = m,
                    References = r,
                    Height = Height,
                    SigmaHeight = SigmaHeight,
                };
                // The parts, each linked to the one before: the signal, the satellites'
                // covariances, line of sight.
                var signal = new ConstellationSignal
                {
                    Part = new ConstellationPart { Kind = Native.PART_SIGNAL, Size = sizeof(ConstellationSignal) },
                    Terms = t, Links = l,
                    Eirp = Signal == null ? 0.0 : Signal.Eirp,
                    Carrier = Signal == null ? 0.0 : Signal.Carrier,
                };
                var satCov = new ConstellationSatelliteCovariance
                {
                    Part = new ConstellationPart { Kind = Native.PART_SATELLITE_COVARIANCE,
                                                   Size = sizeof(ConstellationSatelliteCovariance) },
                    Covariances = cov, Given = g,
                };
                var sight = new ConstellationSight
                {
                    Part = new ConstellationPart { Kind = Native.PART_SIGHT, Size = sizeof(ConstellationSight) },
                    ElevationMaskDeg = ElevationMaskDeg ?? 0.0,
                    Ground = GroundAlwaysInSight ? Native.SIGHT_GROUND_ALWAYS : Native.SIGHT_GROUND_MASKED,
                };
                ConstellationPart** last = &w.Parts;
                if (Signal != null) { *last = &signal.Part; last = &signal.Part.Next; }
                if (SatelliteCovariances != null) { *last = &satCov.Part; last = &satCov.Part.Next; }
                if (ElevationMaskDeg != null) { *last = &sight.Part; last = &sight.Part.Next; }
                if (w.Parts == null && !angles) return f(&w.Description);
                w.Description.Size = sizeof(ConstellationWithParts);
                w.Description.Version = Native.CONSTELLATION_VERSION_PARTS;
                return f(&w.Description);
            }
        }
    }

    /// <summary>The library from .NET: maps, contours, covariances, ellipse numbers, line of
    /// sight and constellations, with the library's values bit for bit.</summary>
    public static unsafe class Library
    {
        static GdopMap Map(QuorvaneBuffer b, int* dims, GridRegion region, double step, string call)
        {
            return Map(new GdopMap(), b, dims, region, step, call);
        }

        static T Map<T>(T m, QuorvaneBuffer b, int* dims, GridRegion region, double step, string call)
            where T : GdopMap
        {
            using (b)
            {
                if (b.IsInvalid) throw NoGrid(call);
                int rows = dims[0], cols = dims[1];
                var flat = b.Copy((long)rows * cols);
                m.Values = new double[rows, cols];
                m.Lat = new double[rows];
                m.Lon = new double[cols];
                Buffer.BlockCopy(flat, 0, m.Values, 0, flat.Length * sizeof(double));
                double x = region.LatMin;
                for (int i = 0; i < rows; ++i, x += step) m.Lat[i] = x;
                x = region.LonMin;
                for (int j = 0; j < cols; ++j, x += step) m.Lon[j] = x;
                return m;
            }
        }

        static QuorvaneException NoGrid(string call)
        {
            return new QuorvaneException(0, call + ": no grid (a region without rows, a zero or NaN step, or no memory)");
        }

        delegate QuorvaneBuffer MaskedCall(double elevationMaskDeg, byte* visible, long visibleCount, int* dims);

        // A masked map and its visibility: the grid's size first, from the call under a NaN
        // mask (which hides every node, so nothing is evaluated), then the call itself.
        static MaskedGdopMap Masked(MaskedCall f, GridRegion region, double step, double elevationMaskDeg,
                                    string call)
        {
            int* dims = stackalloc int[2];
            long count;
            using (var probe = f(double.NaN, null, 0, dims))
            {
                if (probe.IsInvalid) throw NoGrid(call);
                count = (long)dims[0] * dims[1];
            }
            var seen = new byte[count];
            MaskedGdopMap m;
            fixed (byte* v = seen)
                m = Map(new MaskedGdopMap(), f(elevationMaskDeg, v, count, dims), dims, region, step, call);
            int rows = m.Values.GetLength(0), cols = m.Values.GetLength(1);
            m.Visible = new bool[rows, cols];
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j) m.Visible[i, j] = seen[(long)i * cols + j] != 0;
            return m;
        }

        static double[,] Contour(QuorvaneBuffer b, int count, string call)
        {
            using (b)
            {
                if (b.IsInvalid) throw new QuorvaneException(0, call + ": no contour");
                var flat = b.Copy(count);
                var c = new double[count / 2, 2];
                Buffer.BlockCopy(flat, 0, c, 0, flat.Length * sizeof(double));
                return c;
            }
        }

        static double[] Flatten(double[,] lonLat, string call)
        {
            if (lonLat == null || lonLat.GetLength(1) != 2)
                throw new ArgumentException(call + ": lonLat must be N x 2 (lon, lat)");
            var v = new double[lonLat.Length];
            Buffer.BlockCopy(lonLat, 0, v, 0, v.Length * sizeof(double));
            return v;
        }

        public static GdopMap Gdop2X1D(EcefPoint sat1, EcefPoint sat2, GeoPoint station,
            GeoPoint refStation, GridRegion region, double step, double sigmaTime, double sigmaSatPos)
        {
            int* dims = stackalloc int[2];
            return Map(Native.GDOP_Matrix_2X1D(&sat1, &sat2, &station, &refStation, &region, step,
                                               sigmaTime, sigmaSatPos, dims), dims, region, step, "GDOP_Matrix_2X1D");
        }

        public static GdopMap GdopDtfo(SatState sat1, SatState sat2, GeoPoint refStation,
            GridRegion region, double step, double sigmaTime, double sigmaFreq, double sigmaSatPos,
            double sigmaSatVel, double carrierFreq, double refCarrierFreq)
        {
            int* dims = stackalloc int[2];
            return Map(Native.GDOP_Matrix_DTFO(&sat1, &sat2, &refStation, &region, step, sigmaTime,
                                               sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq,
                                               refCarrierFreq, dims), dims, region, step, "GDOP_Matrix_DTFO");
        }

        public static GdopMap Gdop2Dfo(SatState sat1, SatState sat2, SatState sat3, GridRegion region,
            double step, double sigmaFreq, double sigmaSatPos, double sigmaSatVel, double carrierFreq)
        {
            int* dims = stackalloc int[2];
            return Map(Native.GDOP_Matrix_2DFO(&sat1, &sat2, &sat3, &region, step, sigmaFreq,
                                               sigmaSatPos, sigmaSatVel, carrierFreq, dims),
                       dims, region, step, "GDOP_Matrix_2DFO");
        }

        /// <summary>The 2X1D map under an elevation mask (deg): NaN where a satellite is below
        /// it (the ground station is not masked), with every node's visibility.</summary>
        public static MaskedGdopMap GdopMasked2X1D(EcefPoint sat1, EcefPoint sat2, GeoPoint station,
            GeoPoint refStation, GridRegion region, double step, double sigmaTime, double sigmaSatPos,
            double elevationMaskDeg)
        {
            return Masked((mask, v, n, dims) =>
            {
                EcefPoint a = sat1, b = sat2;
                GeoPoint st = station, rs = refStation;
                GridRegion r = region;
                return Native.GDOP_Matrix_Masked_2X1D(&a, &b, &st, &rs, &r, step, sigmaTime, sigmaSatPos,
                                                      mask, v, n, dims);
            }, region, step, elevationMaskDeg, "GDOP_Matrix_Masked_2X1D");
        }

        public static MaskedGdopMap GdopMaskedDtfo(SatState sat1, SatState sat2, GeoPoint refStation,
            GridRegion region, double step, double sigmaTime, double sigmaFreq, double sigmaSatPos,
            double sigmaSatVel, double carrierFreq, double refCarrierFreq, double elevationMaskDeg)
        {
            return Masked((mask, v, n, dims) =>
            {
                SatState a = sat1, b = sat2;
                GeoPoint rs = refStation;
                GridRegion r = region;
                return Native.GDOP_Matrix_Masked_DTFO(&a, &b, &rs, &r, step, sigmaTime, sigmaFreq,
                                                      sigmaSatPos, sigmaSatVel, carrierFreq,
                                                      refCarrierFreq, mask, v, n, dims);
            }, region, step, elevationMaskDeg, "GDOP_Matrix_Masked_DTFO");
        }

        public static MaskedGdopMap GdopMasked2Dfo(SatState sat1, SatState sat2, SatState sat3,
            GridRegion region, double step, double sigmaFreq, double sigmaSatPos, double sigmaSatVel,
            double carrierFreq, double elevationMaskDeg)
        {
            return Masked((mask, v, n, dims) =>
            {
                SatState a = sat1, b = sat2, c = sat3;
                GridRegion r = region;
                return Native.GDOP_Matrix_Masked_2DFO(&a, &b, &c, &r, step, sigmaFreq, sigmaSatPos,
                                                      sigmaSatVel, carrierFreq, mask, v, n, dims);
            }, region, step, elevationMaskDeg, "GDOP_Matrix_Masked_2DFO");
        }

        /// <summary>The contour: 629 (lon, lat) rows in degrees.</summary>
        public static double[,] Ellipse2X1D(EcefPoint sat1, EcefPoint sat2, GeoPoint station,
            GeoPoint refStation, GeoPoint target, double sigmaTime, double sigmaSatPos, double probability)
        {
            int count;
            var b = Native.Error_Ellipse_2X1D(&sat1, &sat2, &station, &refStation, &target, sigmaTime,
                                              sigmaSatPos, probability, &count);
            return Contour(b, count, "Error_Ellipse_2X1D");
        }

        public static double[,] EllipseDtfo(SatState sat1, SatState sat2, GeoPoint refStation,
            GeoPoint target, double sigmaTime, double sigmaFreq, double sigmaSatPos, double sigmaSatVel,
            double carrierFreq, double refCarrierFreq, double probability)
        {
            int count;
            var b = Native.Error_Ellipse_DTFO(&sat1, &sat2, &refStation, &target, sigmaTime, sigmaFreq,
                                              sigmaSatPos, sigmaSatVel, carrierFreq, refCarrierFreq,
                                              probability, &count);
            return Contour(b, count, "Error_Ellipse_DTFO");
        }

        public static double[,] Ellipse2Dfo(SatState sat1, SatState sat2, SatState sat3, GeoPoint target,
            double sigmaFreq, double sigmaSatPos, double sigmaSatVel, double carrierFreq, double probability)
        {
            int count;
            var b = Native.Error_Ellipse_2DFO(&sat1, &sat2, &sat3, &target, sigmaFreq, sigmaSatPos,
                                              sigmaSatVel, carrierFreq, probability, &count);
            return Contour(b, count, "Error_Ellipse_2DFO");
        }

        /// <summary>P at points: [k, row, col] (ECEF, m^2) for lonLat rows (lon, lat).</summary>
        public static double[,,] Covariance2X1D(EcefPoint sat1, EcefPoint sat2, GeoPoint station,
            GeoPoint refStation, double sigmaTime, double sigmaSatPos, double[,] lonLat)
        {
            var ll = Flatten(lonLat, "Covariance_Points_2X1D");
            var P = new double[ll.Length / 2, 3, 3];
            fixed (double* l = ll) fixed (double* p = P)
                QuorvaneException.Check(Native.Covariance_Points_2X1D(&sat1, &sat2, &station, &refStation,
                    sigmaTime, sigmaSatPos, l, ll.Length / 2, p), "Covariance_Points_2X1D");
            return P;
        }

        public static double[,,] CovarianceDtfo(SatState sat1, SatState sat2, GeoPoint refStation,
            double sigmaTime, double sigmaFreq, double sigmaSatPos, double sigmaSatVel,
            double carrierFreq, double refCarrierFreq, double[,] lonLat)
        {
            var ll = Flatten(lonLat, "Covariance_Points_DTFO");
            var P = new double[ll.Length / 2, 3, 3];
            fixed (double* l = ll) fixed (double* p = P)
                QuorvaneException.Check(Native.Covariance_Points_DTFO(&sat1, &sat2, &refStation, sigmaTime,
                    sigmaFreq, sigmaSatPos, sigmaSatVel, carrierFreq, refCarrierFreq, l, ll.Length / 2, p),
                    "Covariance_Points_DTFO");
            return P;
        }

        public static double[,,] Covariance2Dfo(SatState sat1, SatState sat2, SatState sat3,
            double sigmaFreq, double sigmaSatPos, double sigmaSatVel, double carrierFreq, double[,] lonLat)
        {
            var ll = Flatten(lonLat, "Covariance_Points_2DFO");
            var P = new double[ll.Length / 2, 3, 3];
            fixed (double* l = ll) fixed (double* p = P)
                QuorvaneException.Check(Native.Covariance_Points_2DFO(&sat1, &sat2, &sat3, sigmaFreq,
                    sigmaSatPos, sigmaSatVel, carrierFreq, l, ll.Length / 2, p), "Covariance_Points_2DFO");
            return P;
        }

        /// <summary>The ellipse numbers of a 3 x 3 P (row-major, m^2) at a target.</summary>
        public static EllipseParameters Ellipse(double[] P, GeoPoint target, double probability)
        {
            if (P == null || P.Length != 9) throw new ArgumentException("P must hold 9 values");
            EllipseParameters e;
            fixed (double* p = P)
                QuorvaneException.Check(Native.Ellipse_Parameters(p, &target, probability, &e),
                                        "Ellipse_Parameters");
            return e;
        }

        public static Version LibraryVersion()
        {
            int major, minor, patch;
            QuorvaneException.Check(Native.Library_Version(&major, &minor, &patch), "Library_Version");
            return new Version(major, minor, patch);
        }

        /// <summary>Elevation (deg) of every sensor from every point: [point, sensor].</summary>
        public static double[,] Elevations(EcefPoint[] sensors, double[,] lonLat, double height)
        {
            if (sensors == null) throw new ArgumentException("Elevation_Points: sensors is missing");
            var ll = Flatten(lonLat, "Elevation_Points");
            var e = new double[ll.Length / 2, sensors.Length];
            fixed (EcefPoint* s = sensors) fixed (double* l = ll) fixed (double* o = e)
                QuorvaneException.Check(Native.Elevation_Points(s, sensors.Length, l, ll.Length / 2,
                                                                height, o), "Elevation_Points");
            return e;
        }

        /// <summary>Whether every sensor clears the mask (deg) from each point.</summary>
        public static bool[] Visible(EcefPoint[] sensors, double[,] lonLat, double height, double maskDeg)
        {
            if (sensors == null) throw new ArgumentException("Visibility_Points: sensors is missing");
            var ll = Flatten(lonLat, "Visibility_Points");
            var v = new byte[ll.Length / 2];
            fixed (EcefPoint* s = sensors) fixed (double* l = ll) fixed (byte* o = v)
                QuorvaneException.Check(Native.Visibility_Points(s, sensors.Length, l, ll.Length / 2,
                                                                 height, maskDeg, o), "Visibility_Points");
            return Array.ConvertAll(v, b => b != 0);
        }

        /// <summary>The description's status (0 valid).</summary>
        public static int Check(Constellation c)
        {
            return c.Use("Check_Constellation", d => Native.Check_Constellation(d));
        }

        public static GdopMap GdopConstellation(Constellation c, GridRegion region, double step)
        {
            const string call = "GDOP_Matrix_Constellation";
            return c.Use(call, d =>
            {
                QuorvaneException.Check(Native.Check_Constellation(d), call);
                int* dims = stackalloc int[2];
                var r = region;
                return Map(Native.GDOP_Matrix_Constellation(d, &r, step, dims), dims, r, step, call);
            });
        }

        public static double[,] EllipseConstellation(Constellation c, GeoPoint target, double probability)
        {
            const string call = "Error_Ellipse_Constellation";
            return c.Use(call, d =>
            {
                QuorvaneException.Check(Native.Check_Constellation(d), call);
                int count;
                var t = target;
                return Contour(Native.Error_Ellipse_Constellation(d, &t, probability, &count), count, call);
            });
        }

        public static double[,,] CovarianceConstellation(Constellation c, double[,] lonLat)
        {
            const string call = "Covariance_Points_Constellation";
            var ll = Flatten(lonLat, call);
            var P = new double[ll.Length / 2, 3, 3];
            return c.Use(call, d =>
            {
                fixed (double* l = ll) fixed (double* p = P)
                    QuorvaneException.Check(Native.Covariance_Points_Constellation(d, l, ll.Length / 2, p), call);
                return P;
            });
        }

        /// <summary>The number of measurements used at each point (all of them without a
        /// line-of-sight mask).</summary>
        public static int[] MeasurementsUsed(Constellation c, double[,] lonLat)
        {
            const string call = "Measurements_Used_Constellation";
            var ll = Flatten(lonLat, call);
            var used = new int[ll.Length / 2];
            return c.Use(call, d =>
            {
                fixed (double* l = ll) fixed (int* u = used)
                    QuorvaneException.Check(Native.Measurements_Used_Constellation(d, l, ll.Length / 2, u), call);
                return used;
            });
        }

        /// <summary>Every difference's SNRs and bound from the constellation's signal:
        /// [point, measurement]; an angle of arrival keeps its own sigma, and its entry is NaN.</summary>
        public static ConstellationSignalBound[,] SignalPoints(Constellation c, double[,] lonLat)
        {
            const string call = "Signal_Points_Constellation";
            var ll = Flatten(lonLat, call);
            return c.Use(call, d =>
            {
                // The measurement count is the description's only once it is valid.
                QuorvaneException.Check(Native.Check_Constellation(d), call);
                var b = new ConstellationSignalBound[ll.Length / 2, d->MeasurementCount];
                fixed (double* l = ll) fixed (ConstellationSignalBound* o = b)
                    QuorvaneException.Check(Native.Signal_Points_Constellation(d, l, ll.Length / 2, o), call);
                return b;
            });
        }

        /// <summary>The cross-ambiguity bound from two channels' SNRs (dB), the noise bandwidth
        /// (Hz) and the integration time (s); flat spectrum and rectangular window by default.</summary>
        public static SignalSigmas Signal(double snr1Db, double snr2Db, double bandwidthHz,
            double integrationS, double rmsBandwidthFactor = Native.FLAT_RMS_FACTOR,
            double rmsDurationFactor = Native.FLAT_RMS_FACTOR,
            double thresholdDb = Native.DEFAULT_THRESHOLD_DB)
        {
            SignalSigmas s;
            QuorvaneException.Check(Native.Signal_Sigmas(snr1Db, snr2Db, bandwidthHz, integrationS,
                rmsBandwidthFactor, rmsDurationFactor, thresholdDb, &s), "Signal_Sigmas");
            return s;
        }

        /// <summary>The emitter from measured differences (TDOA s, FDOA Hz; one per
        /// measurement) and the same differences measured on the references' signals (one per
        /// measurement, or null when no measurement names a reference), from a start.</summary>
        public static SolveResult Solve(Constellation c, double[] measured, double[] referenceMeasured,
                                        GeoPoint start, int maxIterations = 50, double tolerance = 1e-6)
        {
            const string call = "Solve_Constellation";
            int n = c.Measurements == null ? 0 : c.Measurements.Length;
            if (measured == null || measured.Length != n)
                throw new ArgumentException(call + ": measured must hold one value per measurement (" + n + ")");
            if (referenceMeasured != null && referenceMeasured.Length != n)
                throw new ArgumentException(call + ": referenceMeasured must hold one value per measurement (" +
                                            n + "), or be null");
            return c.Use(call, d =>
            {
                SolveResult r;
                var s = start;
                fixed (double* m = measured) fixed (double* rm = referenceMeasured)
                    QuorvaneException.Check(Native.Solve_Constellation(d, m, rm, &s, maxIterations,
                                                                       tolerance, &r), call);
                return r;
            });
        }

        /// <summary>Monte Carlo trials at points; solutions, when asked, are the trials'
        /// errors [point, trial, (East, North, Up)] in metres.</summary>
        public static TrialSummary[] MonteCarlo(Constellation c, TrialOptions options, double[,] lonLat,
                                                double[,,] solutions = null)
        {
            const string call = "Monte_Carlo_Constellation";
            var ll = Flatten(lonLat, call);
            var out_ = new TrialSummary[ll.Length / 2];
            if (solutions != null && options.Trials >= 0 && (solutions.GetLength(0) != out_.Length ||
                solutions.GetLength(1) != options.Trials || solutions.GetLength(2) != 3))
                throw new ArgumentException(call + ": solutions must be " + out_.Length + " x " + options.Trials +
                                            " x 3 (point, trial, East North Up), or null");
            options.Size = sizeof(TrialOptions);
            return c.Use(call, d =>
            {
                var o = options;
                fixed (double* l = ll) fixed (TrialSummary* t = out_) fixed (double* s = solutions)
                    QuorvaneException.Check(Native.Monte_Carlo_Constellation(d, &o, l, ll.Length / 2, t, s), call);
                return out_;
            });
        }

        /// <summary>One error source's part of P at points (sourceKind a Native.SOURCE_*,
        /// sourceIndex from 0 as the header counts it).</summary>
        public static double[,,] BudgetConstellation(Constellation c, double[,] lonLat, int sourceKind,
                                                      int sourceIndex)
        {
            const string call = "Budget_Points_Constellation";
            var ll = Flatten(lonLat, call);
            var P = new double[ll.Length / 2, 3, 3];
            return c.Use(call, d =>
            {
                fixed (double* l = ll) fixed (double* p = P)
                    QuorvaneException.Check(Native.Budget_Points_Constellation(d, l, ll.Length / 2,
                        sourceKind, sourceIndex, p), call);
                return P;
            });
        }
    }
}
