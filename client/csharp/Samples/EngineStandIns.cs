// Stand-ins for the few engine types the samples use, with the engines' names and shapes (Unity's
// own Event class included, which a sample must tell apart from the client's).
namespace UnityEngine
{
    public class Object { }
    public class MonoBehaviour : Object { }
    public class Event { }
    public static class Debug
    {
        public static void Log(object message) { }
    }
}

namespace Godot
{
    public class Node
    {
        public virtual void _Ready() { }
        public virtual void _Process(double delta) { }
        public virtual void _ExitTree() { }
    }

    public static class GD
    {
        public static void Print(params object[] what) { }
    }

    [System.AttributeUsage(System.AttributeTargets.Field | System.AttributeTargets.Property)]
    public sealed class ExportAttribute : System.Attribute { }
}
