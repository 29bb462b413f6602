// Checks that a binding assembly uses only types of .NET Standard 2.1, which Unity and Godot's .NET
// both provide: every type it references from outside must be one that netstandard.dll (Mono's
// facade of .NET Standard 2.1) forwards.
//   mono ostavin-netstandard-check.exe NETSTANDARD.DLL ASSEMBLY.DLL
using System;
using System.Collections.Generic;
using System.Linq;
using Mono.Cecil;

public static class NetStandardCheck
{
    public static int Main(string[] arguments)
    {
        if (arguments.Length != 2)
        {
            Console.Error.WriteLine("usage: ostavin-netstandard-check.exe NETSTANDARD.DLL ASSEMBLY.DLL");
            return 2;
        }
        ModuleDefinition standard = ModuleDefinition.ReadModule(arguments[0]);
        if (standard.Assembly.Name.Version < new Version(2, 1))
        {
            Console.Error.WriteLine(arguments[0] + " is .NET Standard " + standard.Assembly.Name.Version);
            return 2;
        }
        HashSet<string> provided = new HashSet<string>(standard.ExportedTypes.Select(t => t.FullName));
        ModuleDefinition binding = ModuleDefinition.ReadModule(arguments[1]);
        List<string> outside = new List<string>();
        foreach (TypeReference type in binding.GetTypeReferences())
        {
            TypeReference outermost = type;
            while (outermost.DeclaringType != null)
                outermost = outermost.DeclaringType;
            if (outermost.Scope is AssemblyNameReference && !provided.Contains(outermost.FullName))
                outside.Add(type.FullName + " (from " + outermost.Scope.Name + ")");
        }
        foreach (string type in outside.Distinct())
            Console.WriteLine("not in .NET Standard 2.1: " + type);
        Console.WriteLine(binding.GetTypeReferences().Count() + " types referenced, " + outside.Count + " outside .NET Standard 2.1");
        return outside.Count == 0 ? 0 : 1;
    }
}
